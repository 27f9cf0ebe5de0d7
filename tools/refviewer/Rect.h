// A rectangle of the framebuffer, as the wire gives it: top-left and size.
#pragma once

namespace refviewer {

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;

  bool isEmpty() const noexcept { return w <= 0 || h <= 0; }
  // Lies within a width x height area (an empty rectangle anywhere inside).
  bool fitsIn(int width, int height) const noexcept {
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= width && y + h <= height;
  }
  bool operator==(const Rect&) const = default;
};

}  // namespace refviewer
