// A read-only rectangle of one colour, read from a scratch frame that is
// filled only when it grows.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rfb/PixelBuffer.h"

namespace rfb {

class SolidPixelBuffer : public PixelBuffer {
 public:
  SolidPixelBuffer(const PixelFormat& pf, const Rect& rect, const ColourMap* cm,
                   uint32_t colour = 0)
      : PixelBuffer(pf, rect, cm), colour_(colour) {}

  // The stored pixel value; the next read fills the scratch anew.
  void setColour(uint32_t colour);
  uint32_t getColour() const { return colour_; }

  // Any rect: r only sets the size of the answer (stride = r's width).
  const uint8_t* getPixels(const Rect& r, int* stride) override;

 private:
  plat::MBuf<unsigned char> scratch_;
  uint32_t colour_;
};

}  // namespace rfb
