/*
 * Serves reads of a one-colour buffer from a scratch block that fits smaller reads of whatever
 * shape, since its pixels are all alike.
 */
#include "kqcore/base/rfb/SolidPixelBuffer.h"

#include <climits>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rfb/PixelOps.h"

namespace rfb {

void SolidPixelBuffer::setColour(uint32_t colour) {
  colour_ = colour;
  scratch_.clear();
}

const uint8_t* SolidPixelBuffer::getPixels(const Rect& r, int* stride) {
  if (stride) *stride = r.width();
  if (r.isEmpty()) return scratch_.data();
  int bpp = format_.bpp / 8;
  // Computed in 64 bits so the limit is tested before narrowing to int.
  int64_t need = int64_t(bpp) * r.width() * r.height();
  PLAT_ASSERT(need <= INT_MAX);
  if (scratch_.length() < need) {
    scratch_.assign(nullptr, 0, int(need));
    fillPixels(scratch_.data(), colour_, r.width() * r.height(), bpp);
  }
  return scratch_.data();
}

}  // namespace rfb
