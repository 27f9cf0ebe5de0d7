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

// How many of the pixels px[1..n) equal the one before them.
template <typename Pix>
int repeatsOf(const uint8_t* px, int n) {
  constexpr int d = int(sizeof(Pix));
  int same = 0, i = 1;
#if defined(__SSE2__)
  if constexpr (d > 1) {
    // One per equal 16-bit half (two for an equal 32-bit pixel), at most
    // 4096 / 8 * 2 a lane.
    __m128i halves = _mm_setzero_si128();
    for (; i + 16 / d <= n; i += 16 / d) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i * d));
      __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + (i - 1) * d));
      __m128i eq = d == 2 ? _mm_cmpeq_epi16(v, before) : _mm_cmpeq_epi32(v, before);
      halves = _mm_add_epi16(halves, _mm_srli_epi16(eq, 15));
    }
    alignas(16) int32_t sums[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), _mm_madd_epi16(halves, _mm_set1_epi16(1)));
    same = (sums[0] + sums[1] + sums[2] + sums[3]) / (d / 2);
  }
#endif
  for (; i < n; i++) same += std::memcmp(px + i * d, px + (i - 1) * d, d) == 0;
  return same;
}

// True when at least half the pixels of the w x h tile at rows (rowBytes
// apart) repeat the one before them in row order: flat content.
template <typename Pix>
bool mostlyRuns(const uint8_t* rows, int rowBytes, int w, int h) {
  constexpr int d = int(sizeof(Pix));
  int same = 0;
  for (int y = 0; y < h; y++) {
    const uint8_t* row = rows + size_t(y) * size_t(rowBytes);
    same += repeatsOf<Pix>(row, w);
    if (y > 0) same += std::memcmp(row, row - rowBytes + (w - 1) * d, d) == 0;
  }
  return 2 * same >= w * h;
}

// Rows of a ZRLE2 tile on which the filter is chosen.
constexpr int kFilterBandRows = 8;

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
        if (tx + tileSize_ < r.br.x) {
          const int nextBytes = std::min(tileSize_, r.br.x - tx - tileSize_) * bytesPerPixel_;
          const uint8_t* next = info_.source + tileSize_ * bytesPerPixel_;
          for (int y = 0; y < th; y++)
            for (int off = 0; off < nextBytes; off += 64)
              __builtin_prefetch(next + size_t(y) * size_t(info_.sourceRowBytes) + off, 0, 2);
        }
      } else {
        pb_->getImage(buffer, tile_, 0);
      }
      info_.data = buffer;
      xcb_->tileStart();
      analyse<Pix>(tw, th);
      if (xcb_->wantTile()) encodeTile<Pix>(os, tw, th);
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
    info_.useRle = info_.usePalette = false;
    info_.subencoding = 0;
    info_.cost = n * cpixelSize_;
    info_.filterByte = kXrleFilterNone;
    // Flat content (mostly runs) compresses better unfiltered; the spare
    // byte is then left as it is, it is not sent.
    info_.direct = bytesPerPixel_ == 1 || mostlyRuns<Pix>(info_.source, info_.sourceRowBytes, w, h);
    if (info_.direct) return;
    const int rowBytes = w * bytesPerPixel_;
    for (int y = 0; y < h; y++)
      std::memcpy(info_.data + y * rowBytes, info_.source + size_t(y) * info_.sourceRowBytes,
                  size_t(rowBytes));
    if (cpixel_ != Cpixel::kWhole) {
      uint8_t keep[4] = {255, 255, 255, 255};
      keep[filterPos_[3]] = 0;
      uint32_t mask;
      std::memcpy(&mask, keep, 4);
      int i = 0;
#if defined(__SSE2__)
      const __m128i masks = _mm_set1_epi32(int(mask));
      for (; i + 4 <= n; i += 4) {
        __m128i* p = reinterpret_cast<__m128i*>(info_.data + 4 * i);
        _mm_storeu_si128(p, _mm_and_si128(_mm_loadu_si128(p), masks));
      }
#endif
      for (; i < n; i++) {
        uint32_t v;
        std::memcpy(&v, info_.data + 4 * i, 4);
        v &= mask;
        std::memcpy(info_.data + 4 * i, &v, 4);
      }
    }
    info_.filterByte =
        XrleFilterTileSampled(w, h, bytesPerPixel_, info_, filterPos_[0], filterPos_[1],
                              filterPos_[2], filterPos_[3], kFilterBandRows);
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

void XrleCoder::writeCpixels(rdr::OutStream* os, const uint8_t* pixels, int count) {
  if (cpixel_ == Cpixel::kWhole) {
    os->writeBytes(pixels, count * bytesPerPixel_);
    return;
  }
  // Straight into the stream's window, four pixels a 16-byte store (two a
  // 64-bit store): each store's last four bytes (two) are overwritten by
  // the next ones, so the window keeps four bytes spare.
  const int shift = cpixel_ == Cpixel::kLastThree ? 8 : 0;
  while (count > 0) {
    if (os->nSpace() < 16) os->overrun(16, 1);
    const int m = std::min(count, (os->nSpace() - 4) / 3);
    uint8_t* out = os->getPtr();
    int i = 0;
#if defined(__SSE2__)
    const __m128i low3 = _mm_set1_epi32(0xFFFFFF);
    const __m128i evenOfPair = _mm_set_epi32(0, -1, 0, -1);
    const __m128i shiftBy = _mm_cvtsi32_si128(shift);
    for (; i + 4 <= m; i += 4) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 4 * i));
      v = _mm_and_si128(_mm_srl_epi32(v, shiftBy), low3);
      // Each 64-bit lane: its first pixel, then its second 24 bits up.
      __m128i pairs =
          _mm_or_si128(_mm_and_si128(v, evenOfPair), _mm_slli_epi64(_mm_srli_epi64(v, 32), 24));
      // The second lane's six bytes right after the first lane's.
      __m128i packed =
          _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), packed);
    }
#endif
    for (; i + 2 <= m; i += 2) {
      uint32_t v[2];
      std::memcpy(v, pixels + 4 * i, 8);
      uint64_t pair = ((v[0] >> shift) & 0xFFFFFF) | uint64_t(v[1] >> shift) << 24;
      std::memcpy(out + 3 * i, &pair, 8);
    }
    for (; i < m; i++) {
      uint32_t v;
      std::memcpy(&v, pixels + 4 * i, 4);
      v >>= shift;
      std::memcpy(out + 3 * i, &v, 4);
    }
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
