/*
 * Reads pass through to the source, and the cursor is drawn only into areas that overlap it.
 * getImage copies the source into the caller's memory and draws there, so the source stays
 * unchanged; getPixels uses the same route through the scratch store. A source must be set before
 * reading.
 */
#include "kqcore/base/rfb/CursorOverlayPixelBuffer.h"

#include <climits>

#include "kqcore/base/plat/Assert.h"

namespace rfb {

CursorOverlayPixelBuffer::CursorOverlayPixelBuffer(PixelBuffer* source,
                                                   plat::MBuf<unsigned char>* scratch)
    : PixelBuffer(PixelFormat(), Rect(), nullptr), scratch_(scratch), source_(nullptr) {
  setSource(source);
}

void CursorOverlayPixelBuffer::setSource(PixelBuffer* source) {
  source_ = source;
  if (!source) return;
  format_ = source->getPF();
  rect_ = source->getRect();
  colourMap_ = source->getColourMap();
}

void CursorOverlayPixelBuffer::setCursor(const Cursor* cursor, const Point& pos,
                                         const Rect& cursorRect) {
  cursor_ = cursor;
  cursorPos_ = pos;
  cursorRect_ = cursorRect;
}

void CursorOverlayPixelBuffer::getImage(void* out, const Rect& r, int outStride) {
  PixelBuffer* pb = source_;
  PLAT_ASSERT(pb);
  pb->getImage(out, r, outStride);
  if (!coversCursor(r)) return;
  // The frame wraps the output memory itself; a stride of 0 means tightly packed rows.
  FullFramePixelBuffer frame(format_, r, getColourMap(), static_cast<uint8_t*>(out),
                             outStride ? outStride : r.width());
  cursor_->draw(frame, cursorPos_);
}

const uint8_t* CursorOverlayPixelBuffer::getPixels(const Rect& r, int* stride) {
  PixelBuffer* pb = source_;
  PLAT_ASSERT(pb);
  if (!coversCursor(r)) return pb->getPixels(r, stride);
  // The size is computed in 64 bits so that it can be checked before narrowing to int.
  int64_t need = int64_t(format_.bpp / 8) * r.width() * r.height();
  PLAT_ASSERT(need <= INT_MAX);
  if (scratch_->length() < need) scratch_->assign(nullptr, 0, int(need));
  getImage(scratch_->data(), r, 0);
  if (stride) *stride = r.width();
  return scratch_->data();
}

}  // namespace rfb
