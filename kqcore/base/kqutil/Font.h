// Bitmap fonts drawn straight into a pixel buffer, with the text layout the
// server needs for its own notices: measuring, word wrapping, alignment in a
// box and cutting with an ellipsis. Texts are UTF-8; `end` is the end of the
// text, or null for a text ending at its first NUL. An invalid sequence is
// drawn as the missing-glyph box. Fonts are never changed after loading, so
// any thread may draw and measure.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rfb/Rect.h"

namespace rfb {
class FullFramePixelBuffer;
}

namespace kqutil {

// Alignments: the free space times the alignment, divided by 2, is added.
enum Align { kAlignStart = 0, kAlignCentre = 1, kAlignEnd = 2 };

class Font {
 public:
  // One line of a text as wrapLines cuts it.
  struct Line {
    const char* begin;
    const char* end;
  };

  Font() = default;
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // One glyph with the top of its line at pen.y (so a glyph standing on the
  // baseline ends at pen.y + ascent).
  virtual void drawGlyph(rfb::FullFramePixelBuffer& pb, int cp, const rfb::Point& pen,
                         uint32_t pixel) const = 0;
  // The glyphs of the text from the pen rightwards.
  virtual void drawString(rfb::FullFramePixelBuffer& pb, const char* text, const rfb::Point& pen,
                          uint32_t pixel, const char* end = nullptr) const;
  // The text word-wrapped to the box's width, aligned in the box; returns
  // the rectangle the lines cover (wider than the box when a word is).
  virtual rfb::Rect drawText(rfb::FullFramePixelBuffer& pb, const char* text, const rfb::Rect& box,
                             uint32_t pixel, int hAlign, int vAlign) const;
  // One line, cut with "…" when wider than the box, aligned in the box.
  virtual void drawTextEllipsis(rfb::FullFramePixelBuffer& pb, const char* text,
                                const rfb::Rect& box, uint32_t pixel, int hAlign, int vAlign,
                                const char* end = nullptr) const;
  // Pixels the pen moves for one code point.
  virtual int advance(int cp) const = 0;
  virtual int textWidth(const char* text, const char* end = nullptr) const;
  // The position of the first code point that does not fit into `width`.
  virtual const char* fitChars(const char* text, int width, const char* end = nullptr) const;
  // The caret position nearest to x pixels from the start.
  virtual const char* positionAt(int x, const char* text, const char* end = nullptr) const;
  virtual ~Font() = default;

  // Fills `lines` and returns the widest line's width (trailing white space
  // included). Lines break after white space when the next word would pass
  // maxWidth (below 1: no limit) and at every LF (kept in the line with
  // keepNewlines). With breakLongWords a word wider than the limit is cut
  // too; otherwise it overflows on a line of its own. A null text gives no
  // lines.
  int wrapLines(const char* text, int maxWidth, std::vector<Line>& lines, bool keepNewlines,
                bool breakLongWords) const;
  // Null when the text fits into `width`; else the text cut so that it fits
  // with "…" appended.
  plat::String ellipsize(const char* text, int width, const char* end = nullptr) const;

  // Line height and the distance from the top of a line to the baseline.
  uint32_t height() const { return height_; }
  int ascent() const { return ascent_; }

 protected:
  uint32_t height_ = 0;
  int ascent_ = 0;
};

// The next code point of [*cursor, end) (end null: up to the NUL) and moves
// *cursor past it; 0 at the end or at a NUL (the cursor stays), negative for
// an invalid sequence.
int nextCodePoint(const char** cursor, const char* end);

}  // namespace kqutil
