#include "kqcore/base/rfb/SolidPixelBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace rfb {
namespace {

TEST(SolidPixelBuffer, FillsOnlyWhenItGrows) {
  SolidPixelBuffer s(pixelFormatRgb565(), Rect(0, 0, 100, 100), nullptr, 0x1234);
  int stride = 0;
  const uint8_t* p = s.getPixels(Rect(0, 0, 4, 4), &stride);
  EXPECT_EQ(stride, 4);
  uint16_t v;
  for (int i = 0; i < 16; i++) {
    std::memcpy(&v, p + 2 * i, 2);
    ASSERT_EQ(v, 0x1234);
  }
  // A smaller read reuses the pixels: scribbling on them shows it.
  const_cast<uint8_t*>(p)[0] = 0;
  const uint8_t* q = s.getPixels(Rect(10, 10, 12, 12), &stride);
  EXPECT_EQ(q, p);
  EXPECT_EQ(stride, 2);
  EXPECT_EQ(q[0], 0);
  // A new colour empties the scratch: the next read is filled anew.
  s.setColour(0xabcd);
  q = s.getPixels(Rect(0, 0, 2, 2), &stride);
  for (int i = 0; i < 4; i++) {
    std::memcpy(&v, q + 2 * i, 2);
    ASSERT_EQ(v, 0xabcd);
  }
}

TEST(SolidPixelBuffer, ThreeBytePixels) {
  SolidPixelBuffer s(PixelFormat(24, 24, false, true, 255, 255, 255, 16, 8, 0), Rect(0, 0, 9, 9),
                     nullptr, 0x030201);
  int stride = 0;
  const uint8_t* p = s.getPixels(Rect(0, 0, 3, 1), &stride);
  const uint8_t want[9] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
  EXPECT_EQ(std::memcmp(p, want, 9), 0);
}

}  // namespace
}  // namespace rfb
