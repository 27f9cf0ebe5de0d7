// The desktop capture of testdata/ (a gzip-compressed xwd of a 24-bit
// TrueColor screen) as a pixel buffer in any pixel format; shared by the
// tile encoders' tests and benchmarks.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/PixelFormat.h"

namespace rfb::xwd {

// Beside this header; the build may name it relative to its own tree, so
// the source tree is also looked for above the running program.
inline std::string capturePath() {
  namespace fs = std::filesystem;
  const fs::path name = "testdata/desktop-1920x1080.xwd.gz";
  fs::path here = fs::path(__FILE__).parent_path();
  if (here.is_absolute()) return (here / name).string();
  std::error_code ec;
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !ec && !dir.empty();
       dir = dir.parent_path()) {
    fs::path candidate = dir / "kqcore/libs/rfbenc" / name;
    if (fs::exists(candidate)) return candidate.string();
    if (dir == dir.root_path()) break;
  }
  return (here / name).string();
}

inline uint32_t big32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The capture's R, G, B bytes row by row; throws std::runtime_error when the
// file is missing or not a 32-bit TrueColor ZPixmap.
inline std::vector<uint8_t> loadRgb(int* width, int* height) {
  gzFile f = gzopen(capturePath().c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + capturePath());
  std::vector<uint8_t> file;
  uint8_t chunk[65536];
  int n;
  while ((n = gzread(f, chunk, sizeof chunk)) > 0) file.insert(file.end(), chunk, chunk + n);
  gzclose(f);
  if (file.size() < 100) throw std::runtime_error("short xwd file");
  const uint8_t* h = file.data();
  uint32_t headerSize = big32(h), format = big32(h + 8), w = big32(h + 16), ht = big32(h + 20),
           byteOrder = big32(h + 28), bpp = big32(h + 44), bytesPerLine = big32(h + 48),
           redMask = big32(h + 56), greenMask = big32(h + 60), blueMask = big32(h + 64),
           colours = big32(h + 76);
  if (format != 2 || bpp != 32 || redMask != 0xFF0000 || greenMask != 0xFF00 || blueMask != 0xFF)
    throw std::runtime_error("not a 32-bit TrueColor xwd");
  size_t offset = size_t(headerSize) + size_t(colours) * 12;
  if (file.size() < offset + size_t(bytesPerLine) * ht)
    throw std::runtime_error("xwd pixels short");
  std::vector<uint8_t> rgb(size_t(w) * ht * 3);
  for (uint32_t y = 0; y < ht; y++)
    for (uint32_t x = 0; x < w; x++) {
      const uint8_t* p = &file[offset + size_t(y) * bytesPerLine + size_t(x) * 4];
      uint32_t v = byteOrder
                       ? big32(p)
                       : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
      uint8_t* o = &rgb[(size_t(y) * w + x) * 3];
      o[0] = uint8_t(v >> 16);
      o[1] = uint8_t(v >> 8);
      o[2] = uint8_t(v);
    }
  *width = int(w);
  *height = int(ht);
  return rgb;
}

// The part `area` of the capture in format pf.
inline std::unique_ptr<ManagedPixelBuffer> capture(const PixelFormat& pf, const Rect& area) {
  static int w = 0, h = 0;
  static const std::vector<uint8_t> rgb = loadRgb(&w, &h);
  auto pb = std::make_unique<ManagedPixelBuffer>(pf, Rect(0, 0, area.width(), area.height()));
  for (int y = 0; y < area.height(); y++)
    for (int x = 0; x < area.width(); x++) {
      const uint8_t* p = &rgb[(size_t(area.tl.y + y) * size_t(w) + size_t(area.tl.x + x)) * 3];
      pb->setPixel(Point(x, y),
                   PixelFormat::pixelFromRGB(pf, ColourEntry{p[0], p[1], p[2]}, nullptr));
    }
  return pb;
}

}  // namespace rfb::xwd
