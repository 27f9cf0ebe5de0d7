/*
 * Feeds well-formed and malformed texts to the size and rectangle parsers. Outputs are preset to
 * known values before the malformed ones, so a partial write would show.
 */
#include "kqcore/base/plat/Geometry.h"

#include <gtest/gtest.h>

#include "kqcore/base/plat/NumParse.h"

namespace plat {
namespace {

TEST(GeometryTest, ParseSize) {
  Size s;
  parseSize(s, "1024x768");
  EXPECT_EQ(s, (Size{1024, 768}));
  parseSize(s, "800,600");
  EXPECT_EQ(s, (Size{800, 600}));
  parseSize(s, "-5x7");
  EXPECT_EQ(s, (Size{-5, 7}));
  // "1024x768x" is cut at its first "x" only, so the height piece is "768x" and fails as a number.
  // Blanks around the separator are refused too.
  for (const char* bad : {"1024", "1024x", "x768", "1024x768x", "1024 x 768", "", "axb"}) {
    Size keep{1, 2};
    EXPECT_THROW(parseSize(keep, bad), BadNum) << bad;
    EXPECT_EQ(keep, (Size{1, 2})) << bad;  // written only when both values were read
    EXPECT_FALSE(parseSizeNoThrow(keep, bad)) << bad;
    EXPECT_EQ(keep, (Size{1, 2})) << bad;
  }
  EXPECT_FALSE(parseSizeNoThrow(s, nullptr));
  EXPECT_TRUE(parseSizeNoThrow(s, "1920x1080"));
  EXPECT_EQ(s, (Size{1920, 1080}));
}

TEST(GeometryTest, ParseRect) {
  // r is compared only when ok is true; otherwise the preset 1, 2, 3, 4 must survive.
  struct Case {
    const char* text;
    bool ok;
    Rect r;
  } cases[] = {
      {"800x600 at 10,20", true, {10, 20, 810, 620}},
      {"10,20 to 810,620", true, {10, 20, 810, 620}},
      {"800x600 at -10,-20", true, {-10, -20, 790, 580}},
      {"800x600at10,20", false, {}},
      {"800x600", false, {}},
      {"800x600 at 10", false, {}},
      {"10,20 to 810", false, {}},
      {"10,20", false, {}},
      {"800", false, {}},
      {"800x600 at 10,20 ", false, {}},
      {"2147483647x1 at 1,0", false, {}},  // right would overflow
      {"", false, {}},
  };
  for (const auto& c : cases) {
    Rect r{1, 2, 3, 4};
    EXPECT_EQ(parseRectNoThrow(r, c.text), c.ok) << c.text;
    EXPECT_EQ(r, c.ok ? c.r : (Rect{1, 2, 3, 4})) << c.text;
  }
}

}  // namespace
}  // namespace plat
