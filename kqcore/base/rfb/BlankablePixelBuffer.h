// A read-only view of a source buffer with a region blanked out: blanked
// pixels read as pixel value 0 in the buffer's format.
#pragma once

#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/Region.h"

namespace rfb {

class BlankablePixelBuffer : public PixelBuffer {
 public:
  // Takes the source's format, rect and colour map; the source is not owned.
  explicit BlankablePixelBuffer(PixelBuffer* source);

  // Reads inside the blanked region come from a scratch frame and stay
  // valid until the next read; others are the source's own pointer.
  const uint8_t* getPixels(const Rect& r, int* stride) override;

  // Assigned by the owner whenever the blanked area changes.
  Region blanked;

 private:
  PixelBuffer* source_;
  ManagedPixelBuffer scratch_;
};

}  // namespace rfb
