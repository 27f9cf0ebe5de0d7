#include "kqcore/libs/rfbenc/XrleCoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/libs/rfbenc/EncoderCallback.h"
#include "kqcore/libs/rfbenc/XrleCallback.h"
#include "kqcore/libs/rfbenc/XrleFilter.h"
#include "kqcore/libs/rfbenc/XrlePack.h"
#include "kqcore/libs/rfbenc/XrleTileCopy.h"

namespace rfb {

// Three-byte CPIXELs are cut from 32-bit loads by shifts.
static_assert(std::endian::native == std::endian::little);

namespace {

// Index bits of a packed palette of s colours (8: too many to pack).
int bitsFor(int s) {
  return s <= 1 ? 0 : s == 2 ? 1 : s <= 4 ? 2 : s <= 16 ? 4 : 8;
}

// L - 1 as bytes of 255 and a last one below 255.
uint8_t* putRunLength(uint8_t* p, int length) {
  int rest = length - 1;
  for (; rest >= 255; rest -= 255) *p++ = 255;
  *p++ = uint8_t(rest);
  return p;
}

void writeRunLength(rdr::OutStream* os, int length) {
  int rest = length - 1;
  for (; rest >= 255; rest -= 255) os->writeU8(255);
  os->writeU8(uint8_t(rest));
}

// Calls fn(pixel, length) for each run of equal pixels; the tile ends with
// a sentinel that differs from its last pixel.
template <typename Pix, typename Fn>
void forEachRun(const Pix* px, int n, Fn&& fn) {
  for (int i = 0; i < n;) {
    Pix p = px[i];
    int start = i;
    while (px[++i] == p) {
    }
    fn(p, i - start);
  }
}

template <typename Pix>
Pix pixelAt(const uint8_t* p) {
  Pix v;
  std::memcpy(&v, p, sizeof(Pix));
  return v;
}

// How many of the w pixels of row equal the one before them in row order;
// the first has the previous row's last pixel before it, when there is one
// (hasPrev).
template <typename Pix>
int rowRepeats(const uint8_t* row, int w, bool hasPrev, Pix prev) {
  constexpr int d = int(sizeof(Pix));
  if (!hasPrev) prev = Pix(~pixelAt<Pix>(row));
  int same = 0, i = 0;
#if defined(__SSE2__)
  constexpr int lanes = 16 / d;
  if (d > 1 && w >= lanes) {
    auto equal = [](__m128i a, __m128i b) {
      return d == 2 ? _mm_cmpeq_epi16(a, b) : _mm_cmpeq_epi32(a, b);
    };
    // Minus one per equal pixel: at most 64 / lanes a lane. The first
    // vector's pixels one place back: itself moved up, prev below.
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    __m128i count =
        equal(v, _mm_or_si128(_mm_slli_si128(v, d), _mm_cvtsi32_si128(int(uint32_t(prev)))));
    for (i = lanes; i + lanes <= w; i += lanes) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i * d));
      __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + (i - 1) * d));
      count =
          d == 2 ? _mm_add_epi16(count, equal(v, before)) : _mm_add_epi32(count, equal(v, before));
    }
    if (d == 2) count = _mm_madd_epi16(count, _mm_set1_epi16(1));
    count = _mm_add_epi32(count, _mm_srli_si128(count, 8));
    count = _mm_add_epi32(count, _mm_srli_si128(count, 4));
    same = -_mm_cvtsi128_si32(count);
    prev = pixelAt<Pix>(row + (i - 1) * d);
  }
#endif
  for (; i < w; i++) {
    const Pix p = pixelAt<Pix>(row + i * d);
    same += p == prev;
    prev = p;
  }
  return same;
}

// Flatness is judged on every fourth row of a ZRLE2 tile, from the first:
// nearly the same answer for a quarter of the work. Two-byte pixels are
// judged on every sixteenth: at that depth the copy is most of the coder's
// work, and on desktop captures the sparser sample makes the same choices.
template <typename Pix>
constexpr int kFlatRowStep = sizeof(Pix) == 2 ? 16 : 4;

// Whether the w x h tile at rows (rowBytes apart) is flat: at least half
// the pixels of the judged rows repeat the one before them in row order
// (a row's first pixel follows the previous row's last).
template <typename Pix>
bool mostlyRuns(const uint8_t* rows, int rowBytes, int w, int h) {
  constexpr int step = kFlatRowStep<Pix>;
  int same = 0;
  for (int y = 0; y < h; y += step) {
    const uint8_t* row = rows + size_t(y) * size_t(rowBytes);
    const bool hasPrev = y > 0;
    const Pix prev = hasPrev ? pixelAt<Pix>(row - rowBytes + (w - 1) * sizeof(Pix)) : Pix(0);
    same += rowRepeats<Pix>(row, w, hasPrev, prev);
  }
  return 2 * same >= (h + step - 1) / step * w;
}

// Rows of a ZRLE2 tile on which the filter is chosen.
constexpr int kFilterBandRows = 8;

// Four-byte pixels, each ANDed with mask on the way.
inline void copyMasked(uint8_t* dst, const uint8_t* src, int count, uint32_t mask) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i masks = _mm_set1_epi32(int(mask));
  for (; i + 4 <= count; i += 4)
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(dst + 4 * i),
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i)), masks));
#endif
  for (; i < count; i++) {
    uint32_t v;
    std::memcpy(&v, src + 4 * i, 4);
    v &= mask;
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

uint64_t channelMask(const PixelFormat& pf) {
  return uint64_t(pf.redMax) << pf.redShift | uint64_t(pf.greenMax) << pf.greenShift |
         uint64_t(pf.blueMax) << pf.blueShift;
}

}  // namespace

XrleCoder::XrleCoder(XrleCallback* xcb, EncoderCallback* ecb, int tileSize, bool reuseAllowed,
                     bool resetPerRect, bool filter)
    : xcb_(xcb),
      ecb_(ecb),
      tileSize_(std::clamp(tileSize, 1, 64)),
      reuseAllowed_(reuseAllowed),
      resetPerRect_(resetPerRect) {
  info_.filter = filter;
  reset();
}

bool XrleCoder::canCode(const PixelFormat& pf) {
  return pf.bpp == 8 || pf.bpp == 16 || pf.bpp == 32;
}

// Three bytes only for true colour of depth 24 or less whose channels all
// lie in the low or the high three bytes; the ones first in memory win
// when both would do.
XrleCoder::Cpixel XrleCoder::cpixelOf(const PixelFormat& pf) {
  if (pf.bpp != 32 || !pf.trueColour || pf.depth > 24) return Cpixel::kWhole;
  uint64_t mask = channelMask(pf);
  bool low = mask < (uint64_t(1) << 24);
  bool high = (mask & 0xff) == 0 && mask < (uint64_t(1) << 32);
  if (pf.bigEndian ? high : low) return Cpixel::kFirstThree;
  if (pf.bigEndian ? low : high) return Cpixel::kLastThree;
  return Cpixel::kWhole;
}

void XrleCoder::filterPositions(const PixelFormat& pf, Cpixel kind, int pos[4]) {
  const int maxima[3] = {pf.redMax, pf.greenMax, pf.blueMax};
  const int shifts[3] = {pf.redShift, pf.greenShift, pf.blueShift};
  for (int c = 0; c < 3; c++) {
    pos[c] = -1;
    if (pf.bpp != 32 || maxima[c] != 255 || shifts[c] % 8 || shifts[c] > 24) continue;
    pos[c] = pf.bigEndian ? 3 - shifts[c] / 8 : shifts[c] / 8;
  }
  pos[3] = -1;
  if (pf.bpp != 32) return;
  if (kind == Cpixel::kFirstThree) {
    pos[3] = 3;
  } else if (kind == Cpixel::kLastThree) {
    pos[3] = 0;
  } else {
    for (int b = 0; b < 4 && pos[3] < 0; b++)
      if (pos[0] != b && pos[1] != b && pos[2] != b) pos[3] = b;
  }
}

void XrleCoder::reset() {
  info_.reuseAllowed = reuseAllowed_;
  info_.paletteReused = false;
  palettes_[0].clear();
  palettes_[1].clear();
  info_.previous = &palettes_[0];
  info_.current = &palettes_[1];
}

void XrleCoder::writeRect(const Rect& r, rdr::OutStream* os, PixelBuffer* pb) {
  const PixelFormat& pf = pb->getPF();
  if (!canCode(pf)) throw plat::Exception(0, "Cannot tile-encode pixels of %d bits", int(pf.bpp));
  if (!pb->getRect().encloses(r)) throw plat::Exception("Tile-encoded rectangle outside the frame");
  if (resetPerRect_) reset();
  if (r.isEmpty()) return;
  pb_ = pb;
  bytesPerPixel_ = pf.bpp / 8;
  cpixel_ = cpixelOf(pf);
  cpixelSize_ = cpixel_ == Cpixel::kWhole ? bytesPerPixel_ : 3;
  filterPositions(pf, cpixel_, filterPos_);
  switch (bytesPerPixel_) {
    case 1:
      return codeTiles<uint8_t>(r, os);
    case 2:
      return codeTiles<uint16_t>(r, os);
    default:
      return codeTiles<uint32_t>(r, os);
  }
}

template <typename Pix>
void XrleCoder::codeTiles(const Rect& r, rdr::OutStream* os) {
  // One pixel more than a tile for the run sentinel.
  uint8_t* buffer = ecb_->getBuffer(bytesPerPixel_, tileSize_ * tileSize_ + 1, 0, nullptr);
  for (int ty = r.tl.y; ty < r.br.y; ty += tileSize_) {
    int th = std::min(tileSize_, r.br.y - ty);
    xcb_->tileRowStart();
    for (int tx = r.tl.x; tx < r.br.x; tx += tileSize_) {
      int tw = std::min(tileSize_, r.br.x - tx);
      tile_ = Rect(tx, ty, tx + tw, ty + th);
      if (info_.filter) {
        // Flat tiles go out straight from the frame; the others are
        // copied only to be filtered.
        int stride = 0;
        info_.source = pb_->getPixels(tile_, &stride);
        info_.sourceRowBytes = stride * bytesPerPixel_;
        // Tiles cross many rows of the frame, too many for the processor
        // to see the pattern: the next tile is fetched while this one is
        // coded.
        info_.nextRowBytes = 0;
        if (tx + tileSize_ < r.br.x)
          info_.nextRowBytes = std::min(tileSize_, r.br.x - tx - tileSize_) * bytesPerPixel_;
      } else {
        pb_->getImage(buffer, tile_, 0);
      }
      info_.data = buffer;
      xcb_->tileStart();
      // ZRLE2 analyses a tile while writing it, where the stream's window
      // holds the whole tile.
      if (!(info_.filter && xcb_->wantTile() && writeFilteredTile<Pix>(os, tw, th))) {
        analyse<Pix>(tw, th);
        if (xcb_->wantTile()) encodeTile<Pix>(os, tw, th);
      }
      xcb_->tileEnd();
    }
    xcb_->tileRowEnd();
  }
}

template <typename Pix>
void XrleCoder::analyse(int w, int h) {
  const int n = w * h;
  XrlePaletteHelper& pal = *info_.current;
  pal.clear();
  info_.paletteReused = false;
  if (info_.filter) {
    setRawTile(n);
    // Flat content (mostly runs) compresses better unfiltered; the spare
    // byte is then left as it is, it is not sent.
    for (int y = 0; y < h; y++) prefetchNextTile(y);
    info_.direct = bytesPerPixel_ == 1 || mostlyRuns<Pix>(info_.source, info_.sourceRowBytes, w, h);
    if (!info_.direct) loadAndFilter(w, h);
    return;
  }
  info_.filterByte = 0;

  Pix* px = reinterpret_cast<Pix*>(info_.data);
  px[n] = Pix(~px[n - 1]);
  uint8_t* pe = info_.preEncoded;
  int singles = 0, multis = 0;
  // Once the palette is full and the runs already cost more than raw
  // pixels, the tile goes raw whatever follows: stop looking.
  const int rawCost = n * cpixelSize_;
  bool settled = false;
  for (int i = 0; i < n && !settled;) {
    Pix p = px[i];
    int start = i;
    while (px[++i] == p) {
    }
    int length = i - start;
    if (pal.size > XrlePaletteHelper::MAX_SIZE) {
      (length == 1 ? singles : multis)++;
      settled = (singles + multis) * (cpixelSize_ + 1) >= rawCost;
      continue;
    }
    uint8_t index = uint8_t(pal.insert(p));
    if (length == 1) {
      singles++;
      *pe++ = index;
      continue;
    }
    multis++;
    if (length == 2) {
      *pe++ = index;
      *pe++ = index;
    } else {
      *pe++ = uint8_t(index | 128);
      pe = putRunLength(pe, length);
    }
  }
  info_.preEnd = pe;
  info_.singleRuns = singles;
  info_.multiRuns = multis;

  if (info_.reuseAllowed) {
    const XrlePaletteHelper& prev = *info_.previous;
    if (pal.size <= XrlePaletteHelper::MAX_SIZE && pal.size <= prev.size &&
        bitsFor(pal.size) == bitsFor(prev.size)) {
      bool all = true;
      for (int i = 0; i < pal.size && all; i++) all = prev.lookup(pal.entries[i]) >= 0;
      info_.paletteReused = all;
    }
  }
  choose(n);
}

void XrleCoder::choose(int n) {
  XrleTileInfo& t = info_;
  const int k = cpixelSize_;
  const bool reused = t.paletteReused;
  const int P = reused ? t.previous->size : t.current->size;
  const int S = t.singleRuns, M = t.multiRuns, R = S + M;
  t.useRle = t.usePalette = false;
  if (P == 1) {
    t.subencoding = reused ? 127 : 1;
    t.usePalette = true;
    t.cost = k;
    return;
  }
  t.subencoding = 0;
  t.cost = n * k;
  t.rleCost = R * (k + 1);
  if (t.rleCost < t.cost) {
    t.cost = t.rleCost;
    t.useRle = true;
  }
  if (P > XrlePaletteHelper::MAX_SIZE) {
    t.subencoding = t.useRle ? 128 : 0;
    return;
  }
  const int pal = reused ? 0 : P * k;
  if (S + 2 * M + pal < t.cost) {
    t.cost = S + 2 * M + pal;
    t.useRle = t.usePalette = true;
  }
  if (P <= 16 && n * bitsFor(P) / 8 + pal < t.cost) {
    t.cost = n * bitsFor(P) / 8 + pal;
    t.usePalette = true;
    t.useRle = false;
    t.subencoding = uint8_t(reused ? 127 : P);
    return;
  }
  if (!t.useRle)
    t.subencoding = 0;
  else if (!t.usePalette)
    t.subencoding = 128;
  else
    t.subencoding = uint8_t(reused ? 129 : 128 + P);
}

void XrleCoder::prefetchNextTile(int y) const {
  const uint8_t* row = info_.source + size_t(y) * size_t(info_.sourceRowBytes) +
                       size_t(tileSize_) * size_t(bytesPerPixel_);
  for (int off = 0; off < info_.nextRowBytes; off += 64) __builtin_prefetch(row + off, 0, 2);
}

void XrleCoder::setRawTile(int n) {
  info_.paletteReused = false;
  info_.useRle = info_.usePalette = false;
  info_.subencoding = 0;
  info_.cost = n * cpixelSize_;
  info_.filterByte = kXrleFilterNone;
}

void XrleCoder::loadRows(int first, int count, int w) {
  const int rowBytes = w * bytesPerPixel_;
  const size_t stride = size_t(info_.sourceRowBytes);
  uint8_t* const dst = info_.data + first * rowBytes;
  const uint8_t* const src = info_.source + size_t(first) * stride;
  if (cpixel_ == Cpixel::kWhole) {
    xrleCopyTile(dst, src, stride, rowBytes, count);
    return;
  }
  // The spare byte is cleared on the way in: it is not sent, and the filter
  // must not see it.
  uint8_t keep[4] = {255, 255, 255, 255};
  keep[filterPos_[3]] = 0;
  uint32_t mask;
  std::memcpy(&mask, keep, 4);
  for (int y = 0; y < count; y++) copyMasked(dst + y * rowBytes, src + size_t(y) * stride, w, mask);
}

void XrleCoder::loadAndFilter(int w, int h) {
  loadRows(0, h, w);
  applyFilter(w, h);
}

void XrleCoder::applyFilter(int w, int h) {
  info_.filterByte =
      XrleFilterTileSampled(w, h, bytesPerPixel_, info_, filterPos_[0], filterPos_[1],
                            filterPos_[2], filterPos_[3], kFilterBandRows);
}

template <typename Pix>
bool XrleCoder::writeFilteredTile(rdr::OutStream* os, int w, int h) {
  const int n = w * h;
  // Known per instantiation: the 8-bit tile is a plain copy.
  constexpr int d = int(sizeof(Pix));
  const int bytes = 2 + n * cpixelSize_;
  if (os->nSpace() < bytes + kXrlePackSlack) {
    os->overrun(1, 1);
    if (os->nSpace() < bytes + kXrlePackSlack) return false;
  }
  setRawTile(n);
  uint8_t* const out = os->getPtr();
  uint8_t* const body = out + 2;
  const bool three = d == 4 && cpixel_ != Cpixel::kWhole;
  const bool last = cpixel_ == Cpixel::kLastThree;
  const size_t stride = size_t(info_.sourceRowBytes);
  // The tile goes into the window as it is, unless its repeats say it must
  // be filtered.
  for (int y = 0; y < h; y++) prefetchNextTile(y);
  if (three) {
    // Judged on the frame first, and the filter chosen on a band of the
    // tile: only a tile that a filter pays for is loaded whole. The others
    // are packed from the frame, the pack dropping the spare byte that the
    // filter needs cleared.
    info_.direct = mostlyRuns<Pix>(info_.source, info_.sourceRowBytes, w, h);
    if (!info_.direct) {
      int first = 0, rows = 0;
      xrleFilterBand(h, kFilterBandRows, &first, &rows);
      loadRows(first, rows, w);
      info_.filterByte =
          XrleFilterChooseSampled(w, h, bytesPerPixel_, info_, filterPos_[0], filterPos_[1],
                                  filterPos_[2], filterPos_[3], kFilterBandRows);
    }
    if (info_.filterByte == kXrleFilterNone) {
      for (int y = 0; y < h; y++)
        xrlePackThree(body + y * w * 3, info_.source + size_t(y) * stride, w, last);
    } else {
      // The band again with the rest: the choice left it as it was.
      uint8_t* const tile = info_.data;
      loadRows(0, h, w);
      XrleFilterApplySampled(w, h, bytesPerPixel_, info_, filterPos_[0], filterPos_[1],
                             filterPos_[2], kFilterBandRows, info_.filterByte);
      xrlePackThree(body, info_.data, n, last);
      info_.data = tile;
    }
  } else {
    // Judged where it landed, the sampled rows still in the cache, and
    // filtered there.
    xrleCopyTile(body, info_.source, stride, w * d, h);
    info_.direct = d == 1 || mostlyRuns<Pix>(body, w * d, w, h);
    if (!info_.direct) {
      uint8_t* const tile = info_.data;
      info_.data = body;
      applyFilter(w, h);
      if (info_.data != body) std::memcpy(body, info_.data, size_t(n) * size_t(d));
      info_.data = tile;
    }
  }
  out[0] = info_.subencoding;
  out[1] = info_.filterByte;
  os->setptr(out + bytes);
  return true;
}

void XrleCoder::writeCpixels(rdr::OutStream* os, const uint8_t* pixels, int count) {
  if (cpixel_ == Cpixel::kWhole) {
    os->writeBytes(pixels, count * bytesPerPixel_);
    return;
  }
  // Straight into the stream's window, which keeps room for the pack's
  // spare bytes.
  while (count > 0) {
    if (os->nSpace() < 16) os->overrun(16, 1);
    const int m = std::min(count, (os->nSpace() - kXrlePackSlack) / 3);
    uint8_t* out = os->getPtr();
    xrlePackThree(out, pixels, m, cpixel_ == Cpixel::kLastThree);
    os->setptr(out + 3 * m);
    pixels += 4 * m;
    count -= m;
  }
}

template <typename Pix>
void XrleCoder::encodeTile(rdr::OutStream* os, int w, int h) {
  XrleTileInfo& t = info_;
  const int n = w * h;
  if (t.usePalette && !t.paletteReused) std::swap(t.previous, t.current);
  os->writeU8(t.subencoding);
  if (t.filter) os->writeU8(t.filterByte);
  // After the swap the palette in use is the previous one in both cases.
  const XrlePaletteHelper& pal = *t.previous;
  auto writePixel = [&](Pix p) {
    uint8_t b[sizeof(Pix)];
    std::memcpy(b, &p, sizeof(Pix));
    writeCpixels(os, b, 1);
  };
  if (t.usePalette) {
    if (!t.paletteReused)
      for (int i = 0; i < pal.size; i++) writePixel(Pix(pal.entries[i]));
    if (pal.size == 1) return;
  }
  const Pix* px = reinterpret_cast<const Pix*>(t.data);
  if (t.usePalette && t.useRle) {
    if (!t.paletteReused) {
      os->writeBytes(t.preEncoded, int(t.preEnd - t.preEncoded));
      return;
    }
    forEachRun(px, n, [&](Pix p, int length) {
      uint8_t index = uint8_t(pal.lookup(p));
      if (length <= 2) {
        os->writeU8(index);
        if (length == 2) os->writeU8(index);
      } else {
        os->writeU8(uint8_t(index | 128));
        writeRunLength(os, length);
      }
    });
  } else if (t.useRle) {
    forEachRun(px, n, [&](Pix p, int length) {
      writePixel(p);
      writeRunLength(os, length);
    });
  } else if (t.usePalette) {
    PLAT_ASSERT(pal.size < 17);
    const int bits = bitsFor(pal.size);
    Pix last = px[0];
    uint32_t index = uint32_t(pal.lookup(last));
    for (int y = 0; y < h; y++) {
      uint32_t byte = 0;
      int used = 0;
      for (int x = 0; x < w; x++) {
        Pix p = px[y * w + x];
        if (p != last) {
          last = p;
          index = uint32_t(pal.lookup(p));
        }
        byte = byte << bits | index;
        used += bits;
        if (used == 8) {
          os->writeU8(uint8_t(byte));
          byte = 0;
          used = 0;
        }
      }
      if (used) os->writeU8(uint8_t(byte << (8 - used)));
    }
  } else if (t.filter && t.direct) {
    for (int y = 0; y < h; y++)
      writeCpixels(os, t.source + size_t(y) * size_t(t.sourceRowBytes), w);
  } else {
    writeCpixels(os, t.data, n);
  }
}

}  // namespace rfb
