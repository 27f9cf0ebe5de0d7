// Test helper: a window or the whole screen of an X display as `xwd`
// captures it, read into 0xRRGGBB pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/qorSvr/RunProgram_test.h"

namespace qorSvr {

// The root window, or the window with that id, as `xwd` captures it, as
// 0xRRGGBB.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> rgb;
  uint32_t at(int x, int y) const { return rgb[size_t(y) * size_t(width) + size_t(x)]; }
};

// What xwd wrote, or nullopt; a failed run is tried twice more (a loaded
// machine has been seen to fail one now and then), and the reason of each
// goes to standard error for the test's log.
inline std::optional<std::string> runXwd(const std::string& display, const std::string& window) {
  for (int attempt = 0; attempt < 3; attempt++) {
    RunProgram run;
    run.env = {{"DISPLAY", display}};
    if (window.empty())
      run.start("/usr/bin/xwd", {"-root", "-silent"});
    else
      run.start("/usr/bin/xwd", {"-id", window, "-silent"});
    int code = run.wait(20);
    if (code == 0) return run.out();
    std::fprintf(stderr, "xwd on %s%s%s: exit %d: %s\n", display.c_str(),
                 window.empty() ? "" : " window ", window.c_str(), code, run.err().c_str());
  }
  return std::nullopt;
}

inline std::optional<Capture> captureScreen(const std::string& display,
                                            const std::string& window = {}) {
  std::optional<std::string> xwd = runXwd(display, window);
  if (!xwd) return std::nullopt;
  std::string data = std::move(*xwd);
  auto u32 = [&](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  if (data.size() < 100) {
    std::fprintf(stderr, "xwd on %s: %zu bytes, no header\n", display.c_str(), data.size());
    return std::nullopt;
  }
  // The header's fields: size, version 7, ZPixmap, then the geometry and
  // the pixel layout; colour entries of 12 bytes follow it.
  uint32_t headerSize = u32(0), width = u32(16), height = u32(20), byteOrder = u32(28);
  uint32_t bitsPerPixel = u32(44), bytesPerLine = u32(48), ncolors = u32(76);
  uint32_t masks[3] = {u32(56), u32(60), u32(64)};
  size_t offset = size_t(headerSize) + size_t(ncolors) * 12;
  // While a window of another visual (an ARGB one) is on the screen, xwd
  // reads the screen visual by visual and says 24 bits a pixel: in three
  // bytes, or in four where its lines are that long.
  uint32_t bytesPerPixel = bitsPerPixel == 32 ? 4 : 0;
  if (bitsPerPixel == 24) bytesPerPixel = uint64_t(bytesPerLine) >= uint64_t(width) * 4 ? 4 : 3;
  if (u32(4) != 7 || u32(8) != 2 || bytesPerPixel == 0 || width == 0 || width > 8192 ||
      height > 8192 || uint64_t(bytesPerLine) < uint64_t(width) * bytesPerPixel ||
      data.size() < offset + size_t(bytesPerLine) * height) {
    std::fprintf(stderr, "xwd on %s: %zu bytes, version %u, format %u, %ux%u, %u bits a pixel\n",
                 display.c_str(), data.size(), u32(4), u32(8), width, height, bitsPerPixel);
    return std::nullopt;
  }
  Capture c;
  c.width = int(width);
  c.height = int(height);
  c.rgb.reserve(size_t(width) * height);
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      const auto* p = reinterpret_cast<const unsigned char*>(
          data.data() + offset + size_t(y) * bytesPerLine + size_t(x) * bytesPerPixel);
      uint32_t v = 0;
      for (uint32_t i = 0; i < bytesPerPixel; i++)
        v |= uint32_t(p[i]) << (8 * (byteOrder ? bytesPerPixel - 1 - i : i));
      uint32_t out = 0;
      for (uint32_t m : masks) out = out << 8 | ((v & m) >> __builtin_ctz(m | 0x80000000u));
      c.rgb.push_back(out & 0xFFFFFF);
    }
  }
  return c;
}

// Pixels that are not the most common colour (the background).
inline long drawnPixels(const Capture& c) {
  std::map<uint32_t, long> counts;
  for (uint32_t p : c.rgb) counts[p]++;
  long most = 0;
  for (const auto& [colour, n] : counts) most = std::max(most, n);
  return long(c.rgb.size()) - most;
}

// Pixels that differ; every one when the sizes do.
inline long changedPixels(const Capture& a, const Capture& b) {
  if (a.width != b.width || a.height != b.height) return long(a.rgb.size());
  long n = 0;
  for (size_t i = 0; i < a.rgb.size(); i++) n += a.rgb[i] != b.rgb[i];
  return n;
}

// The P6 picture that the viewer program saved, as 0xRRGGBB.
inline std::optional<Capture> readPpm(const std::string& path) {
  std::string data = readFile(path);
  int w = 0, h = 0, max = 0, used = 0;
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255 ||
      w <= 0 || h <= 0)
    return std::nullopt;
  size_t at = size_t(used) + 1;
  if (data.size() < at + size_t(w) * size_t(h) * 3) return std::nullopt;
  Capture c;
  c.width = w;
  c.height = h;
  for (size_t i = 0; i < size_t(w) * size_t(h); i++) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at + i * 3);
    c.rgb.push_back(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
  }
  return c;
}

}  // namespace qorSvr
