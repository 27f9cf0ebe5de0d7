// Hextile (encoding 5): 16x16 tiles, each solid, a background with
// subrectangles of one or many colours, or raw. 8, 16, 24 and 32 bits per
// pixel; a 24-bit pixel is written as its three bytes wherever a pixel value
// appears.
#pragma once

#include "kqcore/libs/rfbenc/Encoder.h"

namespace rfb {

class HextileEncoder : public Encoder {
 public:
  using Encoder::Encoder;
  void writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb,
                     PixelBuffer* nativePb) override;
};

}  // namespace rfb
