/*
 * Holds the picture as one array of rows and fills, moves, saves and loads it. savePpm drops the
 * alpha byte and loadPpm puts 0xFF in its place, so only opaque pictures survive the round trip.
 * The drawing methods do not check rectangles against the size.
 */
#include "tools/refviewer/Framebuffer.h"

#include <cstdio>
#include <cstring>

namespace refviewer {

// Negative sizes become 0, which keeps the product from turning into a huge size_t.
void Framebuffer::resize(int width, int height, uint32_t fill) {
  width_ = width < 0 ? 0 : width;
  height_ = height < 0 ? 0 : height;
  pixels_.assign(size_t(width_) * size_t(height_), fill);
}

void Framebuffer::fillRect(const Rect& r, uint32_t argb) {
  for (int y = r.y; y < r.y + r.h; y++) {
    uint32_t* row = &pixels_[index(r.x, y)];
    for (int x = 0; x < r.w; x++) row[x] = argb;
  }
}

void Framebuffer::copyRect(const Rect& r, int srcX, int srcY) {
  if (r.isEmpty()) return;
  // Rows bottom to top when moving down, so no source row is overwritten
  // before it is read; memmove copes with overlap within a row.
  bool down = r.y > srcY;
  // Moving three rows from y 0 to y 1 copies rows 2, 1, 0; starting with row 0 would overwrite
  // source row 1 before its turn.
  for (int i = 0; i < r.h; i++) {
    int row = down ? r.h - 1 - i : i;
    std::memmove(&pixels_[index(r.x, r.y + row)], &pixels_[index(srcX, srcY + row)],
                 size_t(r.w) * sizeof(uint32_t));
  }
}

bool Framebuffer::savePpm(const std::string& path) const {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fprintf(f, "P6\n%d %d\n255\n", width_, height_);
  std::vector<uint8_t> row(size_t(width_) * 3);
  bool ok = true;
  for (int y = 0; y < height_ && ok; y++) {
    for (int x = 0; x < width_; x++) {
      uint32_t p = at(x, y);
      row[size_t(x) * 3] = uint8_t(p >> 16);
      row[size_t(x) * 3 + 1] = uint8_t(p >> 8);
      row[size_t(x) * 3 + 2] = uint8_t(p);
    }
    ok = fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  // fclose comes first so that the file is closed after a failed write too; its result counts
  // because buffered bytes may be written only then.
  return fclose(f) == 0 && ok;
}

bool Framebuffer::loadPpm(const std::string& path, int64_t maxPixels) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  int w = 0, h = 0, max = 0;
  // The size is checked in 64 bits and before the buffer is allocated. Exactly one newline may
  // follow 255, since the next byte is already a pixel.
  bool ok = fscanf(f, "P6 %d %d %d", &w, &h, &max) == 3 && max == 255 && w > 0 && h > 0 &&
            int64_t(w) * h <= maxPixels && fgetc(f) == '\n';
  std::vector<uint8_t> data(ok ? size_t(w) * size_t(h) * 3 : 0);
  ok = ok && fread(data.data(), 1, data.size(), f) == data.size();
  fclose(f);
  if (!ok) return false;
  // Reached only with all pixel bytes read, so a short file leaves the old picture alone.
  resize(w, h);
  for (size_t i = 0; i < pixels_.size(); i++)
    pixels_[i] = 0xFF000000u | uint32_t(data[i * 3]) << 16 | uint32_t(data[i * 3 + 1]) << 8 |
                 data[i * 3 + 2];
  return true;
}

}  // namespace refviewer
