// Sizes and rectangles of configuration texts: "WxH" or "W,H" for a size,
// "WxH at X,Y" or "X1,Y1 to X2,Y2" for a rectangle.
#pragma once

namespace plat {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Right and bottom are exclusive.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool isEmpty() const noexcept { return left >= right || top >= bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Split at the first "x" or ","; each part read by parseInt (base 10). Throws
// BadNum; `out` is written only when both values were read.
void parseSize(Size& out, const char* text);
// False (and `out` unchanged) where parseSize throws.
bool parseSizeNoThrow(Size& out, const char* text);
// False (and `out` unchanged) for any bad or missing part, and for a
// rectangle whose right or bottom would not fit in 32 bits.
bool parseRectNoThrow(Rect& out, const char* text);

}  // namespace plat
