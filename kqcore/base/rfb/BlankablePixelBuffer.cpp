/*
 * Answers pixel reads for a source buffer: a read wholly outside the blanked region goes straight
 * to the source, any other is assembled in a scratch frame, so blanking leaves the source's pixels
 * alone.
 */
#include "kqcore/base/rfb/BlankablePixelBuffer.h"

#include "kqcore/base/plat/Assert.h"

namespace rfb {

BlankablePixelBuffer::BlankablePixelBuffer(PixelBuffer* source)
    : PixelBuffer(source ? source->getPF() : PixelFormat(), source ? source->getRect() : Rect(),
                  source ? source->getColourMap() : nullptr),
      source_(source),
      scratch_(format_, Rect(), colourMap_) {}

const uint8_t* BlankablePixelBuffer::getPixels(const Rect& r, int* stride) {
  PixelBuffer* pb = source_;
  PLAT_ASSERT(pb);
  Region::RectIn in = blanked.rectIn(r);
  if (in == Region::kOutside) return pb->getPixels(r, stride);
  // Placing the frame at r lets the fills and copies below use r's own coordinates.
  scratch_.moveTo(r.tl);
  scratch_.resize(r.br.subtract(r.tl));
  if (in == Region::kInside) {
    scratch_.fillRect(r, 0);
  } else {
    int srcStride = 0;
    const uint8_t* p = pb->getPixels(r, &srcStride);
    scratch_.imageRect(r, p, srcStride);
    // Clipping to r keeps each fill inside the scratch frame.
    Region hidden = blanked.intersected(Region(r));
    const RgnRect* boxes = hidden.boxes();
    for (int64_t i = 0, n = hidden.isEmpty() ? 0 : hidden.numRects(); i < n; i++)
      scratch_.fillRect(Rect(boxes[i]), 0);
  }
  return scratch_.getPixelsRW(r, stride);
}

}  // namespace rfb
