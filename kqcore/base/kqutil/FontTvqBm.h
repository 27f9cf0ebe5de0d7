// The server's own bitmap font format (big-endian, read after gzip
// decompression):
//   magic 0x7ccf0c72 (4), ascent (2), descent (2), page count N <= 1023 (2),
//   N page base code points (4 each, multiples of 128),
//   128 * (N + 1) glyph records, page 0 (code points 0-127) first: bitmap
//   offset (4), advance (2), x offset (1, signed), y offset (1, signed),
//   width (1), height (1),
//   the glyph bitmaps: height rows of (width + 7) / 8 bytes, bit 7 leftmost.
// Glyph 0 is the missing-glyph box, drawn for code points outside every page.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/kqutil/Font.h"

namespace rdr {
class InStream;
}

namespace kqutil {

class FontTvqBm : public Font {
 public:
  static constexpr uint32_t kMagic = 0x7ccf0c72;
  static constexpr int kMaxPages = 1023;
  static constexpr uint32_t kMaxBitmap = 0x400000;

  // Reads a whole font. Throws plat::Exception "Bad font data" for a wrong
  // magic, too many pages or too large a bitmap, and the stream's exception
  // when the data ends early.
  explicit FontTvqBm(rdr::InStream& in);
  ~FontTvqBm() override;

  void drawGlyph(rfb::FullFramePixelBuffer& pb, int cp, const rfb::Point& pen,
                 uint32_t pixel) const override;
  int advance(int cp) const override;

  // The base code points of the pages after page 0, in file order.
  std::vector<uint32_t> pageBases() const;
  size_t bitmapSize() const { return bitmap_.size(); }

 private:
  struct Glyph {
    uint32_t offset;
    uint16_t advance;
    int8_t xOffset;
    int8_t yOffset;
    uint8_t width;
    uint8_t height;
  };
  const Glyph& glyph(int cp) const;

  // 0, the page bases, then the end mark 0xFFFFFFFF.
  std::vector<uint32_t> pages_;
  std::vector<Glyph> glyphs_;
  std::vector<uint8_t> bitmap_;
};

}  // namespace kqutil
