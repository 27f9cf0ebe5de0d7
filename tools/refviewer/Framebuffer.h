// The viewer's picture: 0xAARRGGBB colours, row by row, whatever pixel
// format the server sends in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/refviewer/Rect.h"

namespace refviewer {

class Framebuffer {
 public:
  // Largest picture the viewer takes (a bigger one is refused rather than
  // allocated).
  static constexpr int64_t kMaxPixels = 8192LL * 8192;

  Framebuffer() = default;
  Framebuffer(int width, int height, uint32_t fill = 0xFF000000) { resize(width, height, fill); }

  // New size; every pixel becomes `fill`.
  void resize(int width, int height, uint32_t fill = 0xFF000000);
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }

  uint32_t at(int x, int y) const { return pixels_[index(x, y)]; }
  void set(int x, int y, uint32_t argb) { pixels_[index(x, y)] = argb; }
  // The pixels from (x, y) to the end of its row.
  uint32_t* rowFrom(int x, int y) { return &pixels_[index(x, y)]; }
  // The rectangle must lie inside (callers check the wire's rectangles).
  void fillRect(const Rect& r, uint32_t argb);
  // Copies the w x h area at (srcX, srcY) to r, correct for overlapping
  // areas.
  void copyRect(const Rect& r, int srcX, int srcY);
  const std::vector<uint32_t>& pixels() const noexcept { return pixels_; }

  // Binary PPM (P6), 8 bits a component; false when the file cannot be
  // written.
  bool savePpm(const std::string& path) const;
  // Reads what savePpm writes (a P6 file with 255 as its maximum, at most
  // maxPixels of them); false, with this picture unchanged, for anything else.
  bool loadPpm(const std::string& path, int64_t maxPixels = kMaxPixels);

 private:
  size_t index(int x, int y) const { return size_t(y) * size_t(width_) + size_t(x); }

  int width_ = 0;
  int height_ = 0;
  std::vector<uint32_t> pixels_;
};

}  // namespace refviewer
