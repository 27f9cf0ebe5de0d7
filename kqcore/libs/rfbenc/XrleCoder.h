// The tile coder of TRLE, ZRLE and ZRLE2: cuts a rectangle into square
// tiles, analyses each (palette, runs) and writes it in the cheapest of the
// RFB tile subencodings, or filtered and raw for ZRLE2.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/Rect.h"
#include "kqcore/libs/rfbenc/XrleTileInfo.h"

namespace rdr {
class OutStream;
}

namespace rfb {

class EncoderCallback;
class PixelBuffer;
class PixelFormat;
class XrleCallback;

class XrleCoder {
 public:
  // How a pixel goes on the wire: its bytes, or three of the four bytes of a
  // 32-bit pixel (the first or the last three in memory).
  enum class Cpixel { kWhole, kFirstThree, kLastThree };

  // tileSize is 16 or 64.
  XrleCoder(XrleCallback* xcb, EncoderCallback* ecb, int tileSize, bool reuseAllowed,
            bool resetPerRect, bool filter);
  XrleCoder(const XrleCoder&) = delete;
  XrleCoder& operator=(const XrleCoder&) = delete;

  // Throws plat::Exception for pixels the coder cannot write (see canCode)
  // or a rectangle outside pb.
  void writeRect(const Rect& r, rdr::OutStream* os, PixelBuffer* pb);
  // Forgets the previous tile's palette.
  void reset();

  // The tile being coded (valid inside writeRect and after an exception).
  const Rect& currentTile() const noexcept { return tile_; }
  const XrleTileInfo& tileInfo() const noexcept { return info_; }

  // 8, 16 and 32 bits per pixel; 24-bit viewers are served Raw.
  static bool canCode(const PixelFormat& pf);
  static Cpixel cpixelOf(const PixelFormat& pf);
  // Byte positions of red, green, blue and the spare byte of a 32-bit pixel
  // as the filter sees them (-1 for none).
  static void filterPositions(const PixelFormat& pf, Cpixel kind, int pos[4]);

 private:
  template <typename Pix>
  void codeTiles(const Rect& r, rdr::OutStream* os);
  template <typename Pix>
  void analyse(int w, int h);
  template <typename Pix>
  void encodeTile(rdr::OutStream* os, int w, int h);
  // Analyses a ZRLE2 tile while writing it straight into os's window;
  // false, with nothing of the tile written, when the window cannot hold
  // it whole.
  template <typename Pix>
  bool writeFilteredTile(rdr::OutStream* os, int w, int h);
  // Row y of the next tile of the row on its way into the cache.
  void prefetchNextTile(int y) const;
  // The fields of a ZRLE2 tile, unfiltered.
  void setRawTile(int n);
  // Copies count rows of the tile from row first on, from the frame into
  // the same rows of info_.data.
  void loadRows(int first, int count, int w);
  // Copies the tile from the frame into info_.data and filters it there.
  void loadAndFilter(int w, int h);
  // Filters the tile at info_.data.
  void applyFilter(int w, int h);
  void choose(int n);
  void writeCpixels(rdr::OutStream* os, const uint8_t* pixels, int count);

  XrleCallback* const xcb_;
  EncoderCallback* const ecb_;
  const int tileSize_;
  const bool reuseAllowed_;
  const bool resetPerRect_;
  PixelBuffer* pb_ = nullptr;
  Cpixel cpixel_ = Cpixel::kWhole;
  int bytesPerPixel_ = 1;
  int cpixelSize_ = 1;
  int filterPos_[4] = {-1, -1, -1, -1};
  Rect tile_;
  XrleTileInfo info_;
  XrlePaletteHelper palettes_[2];
};

}  // namespace rfb
