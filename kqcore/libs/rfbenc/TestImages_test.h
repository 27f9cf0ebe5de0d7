// Pictures for the lossy encoders' tests and benchmarks, as R, G, B bytes
// row by row, and a way to put them into a pixel buffer of any format.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kqcore/base/rfb/PixelBuffer.h"

namespace rfb::testimage {

// Smooth colour waves with a little grain: what a photograph gives JPEG.
inline std::vector<uint8_t> photo(int w, int h, unsigned seed) {
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> grain(-6, 6);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
      double fx = x / 23.0, fy = y / 17.0;
      int v[3] = {int(128 + 90 * std::sin(fx + seed)), int(128 + 90 * std::cos(fy * 1.3)),
                  int(128 + 90 * std::sin((fx + fy) * 0.7))};
      for (int c = 0; c < 3; c++) p[c] = uint8_t(std::clamp(v[c] + grain(gen), 0, 255));
    }
  return rgb;
}

// Independent random bytes: the largest images.
inline std::vector<uint8_t> noise(int w, int h, unsigned seed) {
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
  std::mt19937 gen(seed);
  for (uint8_t& b : rgb) b = uint8_t(gen());
  return rgb;
}

// Black strokes on white: synthetic content with two colours.
inline std::vector<uint8_t> text(int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3, 255);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if ((y % 12 < 9) && ((x * 7 + y * 3) % 11 < 3))
        for (int c = 0; c < 3; c++) rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + c] = 0;
  return rgb;
}

// The pixels of rgb (the buffer's size) in the buffer's format.
inline void fill(FullFramePixelBuffer& pb, const std::vector<uint8_t>& rgb) {
  const PixelFormat& pf = pb.getPF();
  for (int y = 0; y < pb.height(); y++)
    for (int x = 0; x < pb.width(); x++) {
      const uint8_t* p = &rgb[(size_t(y) * size_t(pb.width()) + size_t(x)) * 3];
      ColourEntry c{p[0], p[1], p[2]};
      pb.setPixel(Point(pb.getRect().tl.x + x, pb.getRect().tl.y + y),
                  PixelFormat::pixelFromRGB(pf, c, nullptr));
    }
}

}  // namespace rfb::testimage
