// Hextile (5): 16x16 tiles, each raw or a background with subrectangles.
#pragma once

#include <vector>

#include "tools/refviewer/DecoderTable.h"

namespace refviewer {

class HextileDecoder : public Decoder {
 public:
  static constexpr int kRaw = 1;
  static constexpr int kBackgroundSpecified = 2;
  static constexpr int kForegroundSpecified = 4;
  static constexpr int kAnySubrects = 8;
  static constexpr int kSubrectsColoured = 16;

  void decode(const Rect& r, rdr::InStream& in, const PixelFormat& pf, Framebuffer& fb) override;

 private:
  std::vector<uint8_t> rowBuffer;
};

}  // namespace refviewer
