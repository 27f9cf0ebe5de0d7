/*
 * Measures, cuts, wraps and draws UTF-8 text one code point at a time, leaving drawGlyph and
 * advance to a subclass. Each loop over a text steps with nextCodePoint, so they share one rule
 * for where a text ends and for invalid bytes. Boxed text is laid out before it is drawn: drawText
 * takes its lines from wrapLines, and drawTextEllipsis its shortened text from ellipsize, and both
 * then pass the result to drawString.
 */
#include "kqcore/base/kqutil/Font.h"

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rfb/PixelBuffer.h"

namespace kqutil {

namespace {

constexpr int kEllipsis = 0x2026;
const char kEllipsisText[] = "\xE2\x80\xA6";

}  // namespace

// Zero is the only stop value. The negative result for invalid bytes is not zero, so the callers'
// loops go on and pass it to advance or drawGlyph like a code point.
int nextCodePoint(const char** cursor, const char* end) {
  const char* p = *cursor;
  if (!p || (end && p >= end) || !*p) return 0;
  auto lead = static_cast<unsigned char>(*p++);
  *cursor = p;
  if (lead < 0x80) return lead;
  // p is already past the lead byte, so 1 is added to count it again: a three-byte sequence that
  // finishes at end gives 2 + 1 = 3. Without an end the limit is 4, the longest UTF-8 sequence.
  return plat::utf8DecodeNext(lead, cursor, end ? int(end - p) + 1 : 4);
}

void Font::drawString(rfb::FullFramePixelBuffer& pb, const char* text, const rfb::Point& pen,
                      uint32_t pixel, const char* end) const {
  rfb::Point at = pen;
  for (const char* p = text;;) {
    int cp = nextCodePoint(&p, end);
    if (!cp) return;
    drawGlyph(pb, cp, at, pixel);
    at.x += advance(cp);
  }
}

int Font::textWidth(const char* text, const char* end) const {
  int width = 0;
  for (const char* p = text;;) {
    int cp = nextCodePoint(&p, end);
    if (!cp) return width;
    width += advance(cp);
  }
}

// With advances of 10 and width 25 the remainder goes 15, 5, -5, so the third character is
// returned. A negative width returns the start.
const char* Font::fitChars(const char* text, int width, const char* end) const {
  for (const char* p = text;;) {
    const char* pos = p;
    int cp = nextCodePoint(&p, end);
    if (!cp) return pos;
    width -= advance(cp);
    if (width < 0) return pos;
  }
}

const char* Font::positionAt(int x, const char* text, const char* end) const {
  for (const char* p = text;;) {
    const char* pos = p;
    int cp = nextCodePoint(&p, end);
    if (!cp) return pos;
    int w = advance(cp);
    // The exact middle counts as before the character: at advance 10, x = 5 stays before it and x
    // = 6 goes after it.
    if (w > x) return x <= w / 2 ? pos : p;
    x -= w;
  }
}

int Font::wrapLines(const char* text, int maxWidth, std::vector<Line>& lines, bool keepNewlines,
                    bool breakLongWords) const {
  lines.clear();
  if (!text) return 0;
  bool limited = maxWidth >= 1;
  int widest = 0;
  auto emit = [&](const char* begin, const char* end, int width) {
    lines.push_back({begin, end});
    if (width > widest) widest = width;
  };

  const char* lineStart = text;
  int width = 0;
  const char* breakAt = nullptr;  // first character of a word after white space
  int widthBeforeBreak = 0;
  bool afterBlank = false;  // the previous character was tab, CR or space
  const char* p = text;
  for (;;) {
    const char* pos = p;
    int cp = nextCodePoint(&p, nullptr);
    if (!cp) break;
    bool white = cp == '\t' || cp == '\n' || cp == '\r' || cp == ' ';
    if (!white && afterBlank) {
      breakAt = pos;
      widthBeforeBreak = width;
    }
    // LF is left out on purpose: a break point at the first word after it would equal lineStart,
    // and a long word there would then emit an empty line.
    afterBlank = cp == '\t' || cp == '\r' || cp == ' ';
    int a = cp == '\n' ? 0 : advance(cp);

    // With limit 30, advances of 10 and a space of 5, "aa bb" stands at 25 when the first b comes;
    // 25 + 10 passes 30, so "aa " is emitted with width 25.
    if (breakAt && limited && width + a > maxWidth) {
      emit(lineStart, breakAt, widthBeforeBreak);
      lineStart = breakAt;
      // Keeps the part of the moved word that was already measured.
      width -= widthBeforeBreak;
      breakAt = nullptr;
    }
    if (cp == '\n') {
      emit(lineStart, keepNewlines ? p : pos, width);
      lineStart = p;
      width = 0;
      breakAt = nullptr;
      continue;
    }
    // An empty line never gets emitted for a character that is too wide on
    // its own.
    if (breakLongWords && limited && width + a > maxWidth && pos > lineStart) {
      emit(lineStart, pos, width);
      lineStart = pos;
      width = 0;
      breakAt = nullptr;
    }
    width += a;
  }
  // Runs even for an empty rest, so "" gives one empty line and a text ending in LF gets an empty
  // last line.
  emit(lineStart, p, width);
  return widest;
}

rfb::Rect Font::drawText(rfb::FullFramePixelBuffer& pb, const char* text, const rfb::Rect& box,
                         uint32_t pixel, int hAlign, int vAlign) const {
  std::vector<Line> lines;
  // Newlines are dropped because textWidth below would count a kept LF as a glyph, while wrapLines
  // gives it no width.
  int widest = wrapLines(text, box.width(), lines, false, false);
  int blockHeight = int(lines.size()) * int(height_);
  // The free space may be negative: a 65-wide line centred in a 30-wide box starts at -35 / 2 =
  // -17.
  int left = box.tl.x + ((box.width() - widest) * hAlign) / 2;
  int top = box.tl.y + ((box.height() - blockHeight) * vAlign) / 2;
  int y = top;
  for (const Line& line : lines) {
    int x = left + ((widest - textWidth(line.begin, line.end)) * hAlign) / 2;
    drawString(pb, line.begin, rfb::Point(x, y), pixel, line.end);
    y += int(height_);
  }
  return rfb::Rect(left, top, left + widest, top + blockHeight);
}

plat::String Font::ellipsize(const char* text, int width, const char* end) const {
  if (!text || textWidth(text, end) <= width) return plat::String();
  // Room for the ellipsis is set aside first. If that leaves a negative width, fitChars keeps
  // nothing and the result is the ellipsis alone.
  const char* cut = fitChars(text, width - advance(kEllipsis), end);
  plat::DString out;
  out.append(text, int(cut - text));
  out.append(kEllipsisText);
  return plat::String(out.c_str());
}

void Font::drawTextEllipsis(rfb::FullFramePixelBuffer& pb, const char* text, const rfb::Rect& box,
                            uint32_t pixel, int hAlign, int vAlign, const char* end) const {
  plat::String cut = ellipsize(text, box.width(), end);
  if (!cut.isNull()) {
    text = cut.get();
    // end points into the original text, so it must not be used with the cut copy, which ends at
    // its NUL.
    end = nullptr;
  }
  int width = textWidth(text, end);
  int x = box.tl.x + ((box.width() - width) * hAlign) / 2;
  int y = box.tl.y + ((box.height() - int(height_)) * vAlign) / 2;
  drawString(pb, text, rfb::Point(x, y), pixel, end);
}

}  // namespace kqutil
