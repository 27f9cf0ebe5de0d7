/*
 * Gives default read access to pixel buffers and addresses pixels in contiguous frames. getImage
 * copies from whatever getPixels returns; the full-frame buffer serves reads and writes alike
 * through the bounds-checked getPixelsRW, while getPixel and setPixel go straight to the address.
 */
#include "kqcore/base/rfb/PixelBuffer.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rfb/PixelOps.h"
#include "kqcore/base/rfb/Region.h"

namespace rfb {

void PixelBuffer::getImage(void* out, const Rect& r, int outStride) {
  int stride = 0;
  const uint8_t* p = getPixels(r, &stride);
  if (!p) return;
  copyPixelBlock(p, out, Point(r.width(), r.height()), bytesPerPixel(), stride, outStride);
}

void PixelBuffer::prepareRegion(const Region&) {}

void PixelBuffer::prepareAll() {
  prepareRegion(Region(rect_));
}

FullFramePixelBuffer::FullFramePixelBuffer(const PixelFormat& pf, const Rect& rect,
                                           const ColourMap* cm, uint8_t* data, int stride)
    : WritablePixelBuffer(pf, rect, cm), data_(data), stride_(stride ? stride : rect.width()) {}

FullFramePixelBuffer::FullFramePixelBuffer(WritablePixelBuffer& pb, const Rect& r)
    : WritablePixelBuffer(pb.getPF(), Rect(), pb.getColourMap()) {
  Rect clipped = r.intersect(pb.getRect());
  // Coordinates stay relative to r even when clipping cuts its start: r from x = -5 to 10 over a
  // buffer from 0 to 20 gives a window from 5 to 15, whose first column is the buffer's column 0.
  rect_ = clipped.translate(Point(-r.tl.x, -r.tl.y));
  data_ = pb.getPixelsRW(clipped, &stride_);
}

uint8_t* FullFramePixelBuffer::getPixelsRW(const Rect& r, int* stride) {
  // Set before the empty test, so a null result still comes with a stride.
  if (stride) *stride = stride_;
  if (r.isEmpty()) return nullptr;
  const Rect& rect = rect_;
  if (!rect.encloses(r)) [[unlikely]] {
    char a[64], b[64];
    PLAT_ASSERT_MSG(rect.encloses(r), "getPixelsRW out of bounds: %s outside %s", r.format(a),
                    rect.format(b));
  }
  return pixelAddress(r.tl);
}

uint32_t FullFramePixelBuffer::getPixel(const Point& p) const {
  const uint8_t* a = pixelAddress(p);
  switch (format_.bpp) {
    case 8:
      return loadPixel<1>(a);
    case 16:
      return loadPixel<2>(a);
    case 24:
      return loadPixel<3>(a);
    case 32:
      return loadPixel<4>(a);
    default:
      return 0;
  }
}

void FullFramePixelBuffer::setPixel(const Point& p, uint32_t value) {
  int bpp = format_.bpp;
  // Only these sizes give a whole count of 1 to 4 bytes.
  if (bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32)
    fillPixels(pixelAddress(p), value, 1, bpp / 8);
}

}  // namespace rfb
