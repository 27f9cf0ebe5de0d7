// Raw (encoding 0): every pixel of the rectangle, row by row, as the bytes
// the viewer-format buffer holds; 8, 16, 24 and 32 bits per pixel.
#pragma once

#include "kqcore/libs/rfbenc/Encoder.h"

namespace rfb {

class RawEncoder : public Encoder {
 public:
  using Encoder::Encoder;
  void writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb,
                     PixelBuffer* nativePb) override;
};

}  // namespace rfb
