/*
 * Parses a paged bitmap font from a stream and looks up, measures and draws its glyphs. The
 * constructor fills three parallel tables: entry i of pages_ owns the 128 records from 128 * i in
 * glyphs_, whose offsets point into bitmap_. Drawing and measuring both go through glyph(), which
 * falls back to record 0, and they change nothing.
 */
#include "kqcore/base/kqutil/FontTvqBm.h"

#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rfb/PixelBuffer.h"

namespace kqutil {

namespace {

constexpr int kPageSize = 128;
constexpr uint32_t kEndMark = 0xFFFFFFFF;

}  // namespace

FontTvqBm::FontTvqBm(rdr::InStream& in) {
  if (in.readU32() != kMagic) throw plat::Exception("Bad font data");
  ascent_ = in.readU16();
  height_ = uint32_t(ascent_) + in.readU16();
  int n = in.readU16();
  if (n > kMaxPages) throw plat::Exception("Bad font data");
  pages_.reserve(size_t(n) + 2);
  // Page 0 is not listed in the file; adding it here keeps page indexes in step with the glyph
  // blocks.
  pages_.push_back(0);
  for (int i = 0; i < n; i++) pages_.push_back(in.readU32());
  pages_.push_back(kEndMark);

  glyphs_.resize(size_t(kPageSize) * size_t(n + 1));
  uint64_t bitmapEnd = 0;
  for (Glyph& g : glyphs_) {
    g.offset = in.readU32();
    g.advance = in.readU16();
    g.xOffset = in.readS8();
    g.yOffset = in.readS8();
    g.width = in.readU8();
    g.height = in.readU8();
    // Computed in 64 bits so a large offset cannot wrap round. A glyph 9 wide and 2 high takes 2 *
    // ((9 + 7) / 8) = 4 bytes.
    uint64_t end = uint64_t(g.offset) + uint64_t(g.height) * ((g.width + 7u) / 8u);
    if (end > kMaxBitmap) throw plat::Exception("Bad font data");
    // The file stores no bitmap size; it is the furthest end of any record, so each glyph's rows
    // lie inside bitmap_.
    if (end > bitmapEnd) bitmapEnd = end;
  }
  bitmap_.resize(size_t(bitmapEnd));
  if (bitmapEnd) {
    const uint8_t* p = in.readBytes(bitmap_.data(), int(bitmapEnd));
    // The stream may return its own memory instead of filling the given buffer, so the bytes are
    // then copied.
    if (p != bitmap_.data()) std::memcpy(bitmap_.data(), p, size_t(bitmapEnd));
  }
}

FontTvqBm::~FontTvqBm() = default;

const FontTvqBm::Glyph& FontTvqBm::glyph(int cp) const {
  if (cp < 0) return glyphs_[0];
  if (cp < kPageSize) return glyphs_[size_t(cp)];
  // If 0x2000 is the first listed page, 0x2026 splits into base 0x2000 and index 38, which is
  // record 128 + 38 = 166. The end mark cannot match, since a base has its low seven bits clear.
  uint32_t base = uint32_t(cp) & ~uint32_t(kPageSize - 1);
  for (size_t i = 1; pages_[i] != kEndMark; i++)
    if (pages_[i] == base) return glyphs_[kPageSize * i + (size_t(cp) & (kPageSize - 1))];
  return glyphs_[0];
}

void FontTvqBm::drawGlyph(rfb::FullFramePixelBuffer& pb, int cp, const rfb::Point& pen,
                          uint32_t pixel) const {
  const Glyph& g = glyph(cp);
  if (!g.width || !g.height) return;
  int x = pen.x + g.xOffset;
  int y = pen.y + g.yOffset;
  pb.fillMasked(rfb::Rect(x, y, x + g.width, y + g.height), pixel, bitmap_.data() + g.offset, 0, 0);
}

int FontTvqBm::advance(int cp) const {
  return glyph(cp).advance;
}

std::vector<uint32_t> FontTvqBm::pageBases() const {
  // Leaves out the added 0 and the end mark; both are present even when the file lists no pages.
  return std::vector<uint32_t>(pages_.begin() + 1, pages_.end() - 1);
}

}  // namespace kqutil
