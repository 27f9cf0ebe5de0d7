#include "kqcore/libs/rfbenc/HextileEncoder.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/base/rfb/PixelOps.h"

namespace rfb {

namespace {

enum : uint8_t {
  kRaw = 1,
  kBackgroundSpecified = 2,
  kForegroundSpecified = 4,
  kAnySubrects = 8,
  kSubrectsColoured = 16,
};

constexpr int kTileSize = 16;
constexpr int kMaxColours = 8;

// Distinct pixel values with their frequencies, in order of first
// appearance; full after kMaxColours values.
template <typename Pix>
struct ColourCounts {
  Pix value[kMaxColours] = {};
  int count[kMaxColours] = {};
  int n = 0;

  // False for a value beyond the kMaxColours-th.
  bool add(Pix p) {
    for (int i = 0; i < n; i++)
      if (value[i] == p) {
        count[i]++;
        return true;
      }
    if (n == kMaxColours) return false;
    value[n] = p;
    count[n++] = 1;
    return true;
  }
  // Ties go to the value seen first.
  int mostFrequent() const {
    int best = 0;
    for (int i = 1; i < n; i++)
      if (count[i] > count[best]) best = i;
    return best;
  }
};

// How many of the n pixels are a and how many b, 16 bytes of pixels a step.
// A lane counts at most n / lanes <= 64 pixels of a 16x16 tile, so none
// overflows.
template <typename Pix>
void countTwo(const Pix* px, int n, Pix a, Pix b, int* countA, int* countB) {
  typedef Pix V __attribute__((vector_size(16)));
  constexpr int kLanes = int(sizeof(V) / sizeof(Pix));
  const V va = V{} + a, vb = V{} + b;
  V sa = {}, sb = {};
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    V v;
    std::memcpy(&v, px + i, sizeof v);
    // A match is all ones: -1 a lane.
    sa -= V(v == va);
    sb -= V(v == vb);
  }
  int ca = 0, cb = 0;
  for (int l = 0; l < kLanes; l++) {
    ca += sa[l];
    cb += sb[l];
  }
  for (; i < n; i++) {
    ca += px[i] == a;
    cb += px[i] == b;
  }
  *countA = ca;
  *countB = cb;
}

// One coder per pixel size B (bytes). Pixels are compared as values of Pix
// and written as their B bytes in memory order.
template <int B>
class TileCoder {
  using Pix = std::conditional_t<B == 1, uint8_t, std::conditional_t<B == 2, uint16_t, uint32_t>>;

 public:
  void writeRect(const Rect& r, rdr::OutStream* os, PixelBuffer* pb) {
    bool bgValid = false, fgValid = false;
    Pix oldBg = 0, oldFg = 0;
    for (int ty = r.tl.y; ty < r.br.y; ty += kTileSize) {
      int th = std::min(kTileSize, r.br.y - ty);
      for (int tx = r.tl.x; tx < r.br.x; tx += kTileSize) {
        int tw = std::min(kTileSize, r.br.x - tx);
        Rect t(tx, ty, tx + tw, ty + th);
        int n = tw * th;
        loadTile(pb, t, n);
        Pix bg = 0, fg = 0;
        uint8_t type = classify(n, &bg, &fg);
        int encLen = 0;
        if (type != kRaw) {
          if (!bgValid || bg != oldBg) {
            type |= kBackgroundSpecified;
            bgValid = true;
            oldBg = bg;
          }
          if (type & kAnySubrects) {
            if (type & kSubrectsColoured) {
              fgValid = false;
            } else if (!fgValid || fg != oldFg) {
              type |= kForegroundSpecified;
              fgValid = true;
              oldFg = fg;
            }
            encLen = encodeSubrects(tw, th, bg, type);
            if (encLen < 0) {
              // The search overwrote the local copy.
              if constexpr (B != 3) loadTile(pb, t, n);
              type = kRaw;
            }
          }
        }
        if (type == kRaw) {
          os->writeU8(kRaw);
          os->writeBytes(rawBytes(), n * B);
          bgValid = fgValid = false;
          continue;
        }
        os->writeU8(type);
        if (type & kBackgroundSpecified) writePixel(os, bg);
        if (type & kForegroundSpecified) writePixel(os, fg);
        if (type & kAnySubrects) os->writeBytes(enc_, encLen);
      }
    }
  }

 private:
  // 24-bit pixels keep their bytes apart from the widened values, which the
  // subrectangle search overwrites.
  void loadTile(PixelBuffer* pb, const Rect& t, int n) {
    if constexpr (B == 3) {
      pb->getImage(bytes_, t, 0);
      for (int i = 0; i < n; i++) tile_[i] = loadPixel<3>(bytes_ + 3 * i);
    } else {
      pb->getImage(tile_, t, 0);
    }
  }
  const uint8_t* rawBytes() const {
    if constexpr (B == 3)
      return bytes_;
    else
      return reinterpret_cast<const uint8_t*>(tile_);
  }
  static void writePixel(rdr::OutStream* os, Pix p) {
    uint8_t b[4];
    storePixel<B>(b, p);
    os->writeBytes(b, B);
  }

  // The tile type; bg for all but raw tiles, fg for two-colour ones.
  uint8_t classify(int n, Pix* bg, Pix* fg) const {
    // Every seventh pixel settles most many-coloured tiles without a full pass.
    ColourCounts<Pix> sample;
    for (int i = 0; i < n; i += 7)
      if (!sample.add(tile_[i])) return kRaw;
    if (sample.n > 2) {
      *bg = sample.value[sample.mostFrequent()];
      return kAnySubrects | kSubrectsColoured;
    }
    // Most tiles of a desktop are solid or two-coloured: counting the
    // sample's colours over the tile settles them, and only a tile with a
    // colour the sample missed takes the full count below. In a tile of
    // those colours alone, the sample's first is the tile's first pixel and
    // its second the first other pixel, the order the full count finds.
    if (!plainPixelLoops()) {
      const Pix a = sample.value[0], b = sample.value[sample.n - 1];
      int ca = 0, cb = 0;
      countTwo(tile_, n, a, b, &ca, &cb);
      if (sample.n == 1 && ca == n) {
        *bg = a;
        return 0;
      }
      if (sample.n == 2 && ca + cb == n) {
        // Ties go to the colour seen first.
        *bg = cb > ca ? b : a;
        *fg = cb > ca ? a : b;
        return kAnySubrects;
      }
    }
    ColourCounts<Pix> all;
    for (int i = 0; i < n; i++)
      if (!all.add(tile_[i])) return kRaw;
    int best = all.mostFrequent();
    *bg = all.value[best];
    if (all.n == 1) return 0;
    if (all.n == 2) {
      *fg = all.value[1 - best];
      return kAnySubrects;
    }
    return kAnySubrects | kSubrectsColoured;
  }

  // Fills enc_ with the count byte and the subrectangles; the length, or -1
  // as soon as it would exceed the raw tile.
  int encodeSubrects(int w, int h, Pix bg, uint8_t type) {
    const int maxLen = w * h * B;
    const bool coloured = type & kSubrectsColoured;
    int len = 1;
    enc_[0] = 0;
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        const Pix* row = tile_ + y * w;
        Pix p = row[x];
        if (p == bg) continue;
        int sw = 1;
        while (x + sw < w && row[x + sw] == p) sw++;
        int sh = 1;
        while (y + sh < h && spanEquals(x, y + sh, sw, w, p)) sh++;
        if (sh < h - y) {
          int sh2 = sh;
          while (y + sh2 < h && tile_[(y + sh2) * w + x] == p) sh2++;
          if (sh2 > sh) {
            int sw2 = 1;
            while (sw2 < sw && columnEquals(x + sw2, y + sh, y + sh2, w, p)) sw2++;
            if (sw2 * sh2 > sw * sh) {
              sw = sw2;
              sh = sh2;
            }
          }
        }
        enc_[0]++;
        if (coloured) {
          if (len + B > maxLen) return -1;
          storePixel<B>(enc_ + len, p);
          len += B;
        }
        if (len + 2 > maxLen) return -1;
        enc_[len++] = uint8_t(x << 4 | y);
        enc_[len++] = uint8_t((sw - 1) << 4 | (sh - 1));
        for (int yy = y + 1; yy < y + sh; yy++) std::fill_n(tile_ + yy * w + x, sw, bg);
        x += sw - 1;
      }
    }
    return len;
  }
  bool spanEquals(int x, int y, int sw, int w, Pix p) const {
    const Pix* q = tile_ + y * w + x;
    for (int i = 0; i < sw; i++)
      if (q[i] != p) return false;
    return true;
  }
  bool columnEquals(int x, int y1, int y2, int w, Pix p) const {
    for (int y = y1; y < y2; y++)
      if (tile_[y * w + x] != p) return false;
    return true;
  }

  Pix tile_[kTileSize * kTileSize];
  uint8_t bytes_[B == 3 ? kTileSize * kTileSize * 3 : 1];
  uint8_t enc_[kTileSize * kTileSize * B];
};

template <int B>
void writeTiles(const Rect& r, rdr::OutStream* os, PixelBuffer* pb) {
  TileCoder<B> coder;
  coder.writeRect(r, os, pb);
}

}  // namespace

void HextileEncoder::writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb,
                                   PixelBuffer*) {
  checkSource(r, pb);
  switch (pb->bytesPerPixel()) {
    case 1:
      return writeTiles<1>(r, os, pb);
    case 2:
      return writeTiles<2>(r, os, pb);
    case 3:
      return writeTiles<3>(r, os, pb);
    default:
      return writeTiles<4>(r, os, pb);
  }
}

}  // namespace rfb
