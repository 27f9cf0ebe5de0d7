/*
 * Keeps an owned frame in step with its format and rect. setPF and resize change those first, then
 * call allocate, which derives the stride and replaces the frame only when it is too small.
 * takeData and adoptData move ownership without copying pixels.
 */
#include "kqcore/base/rfb/ManagedPixelBuffer.h"

#include <cstring>

#include "kqcore/base/plat/Assert.h"

namespace rfb {

ManagedPixelBuffer::ManagedPixelBuffer(const PixelFormat& pf, const Rect& rect, const ColourMap* cm)
    : ConfigurablePixelBuffer(pf, rect, cm) {
  allocate();
}

ManagedPixelBuffer::~ManagedPixelBuffer() {
  delete[] data_;
}

// 64-bit: a frame of the full 16-bit range does not fit 32 bits.
int64_t ManagedPixelBuffer::sizeBytes() const {
  if (rect_.isEmpty()) return 0;
  return int64_t(format_.bpp / 8) * rect_.width() * rect_.height();
}

void ManagedPixelBuffer::allocate() {
  stride_ = rect_.isEmpty() ? 0 : rect_.width();
  int64_t size = sizeBytes();
  if (size == 0) {
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  // A frame that still fits keeps its old bytes, so setPF clears it afterwards.
  if (size <= capacity_) return;
  const Rect& rect = rect_;
  PLAT_ASSERT(Rect(RgnRect(rect)) == rect);
  // Allocating first leaves the old frame owned if new throws.
  uint8_t* frame = new uint8_t[size_t(size)];
  delete[] data_;
  data_ = frame;
  capacity_ = size;
}

void ManagedPixelBuffer::setPF(const PixelFormat& pf) {
  if (pf == format_) return;
  format_ = pf;
  allocate();
  if (data_) std::memset(data_, 0, size_t(capacity_));
}

void ManagedPixelBuffer::resize(const Point& size) {
  if (size.x == rect_.width() && size.y == rect_.height()) return;
  uint8_t* old = data_;
  Rect oldRect = rect_;
  int oldStride = stride_;
  // With the old frame detached, allocate must get a new one, and imageRect can still read the old
  // rows at their old stride.
  data_ = nullptr;
  capacity_ = 0;
  stride_ = 0;
  rect_ = Rect(rect_.tl, rect_.tl.translate(size));
  allocate();
  if (data_) std::memset(data_, 0, size_t(capacity_));
  if (preserveContents && old) imageRect(oldRect, old, oldStride);
  delete[] old;
}

uint8_t* ManagedPixelBuffer::takeData() {
  uint8_t* p = data_;
  data_ = nullptr;
  capacity_ = 0;
  stride_ = 0;
  rect_ = Rect(rect_.tl, rect_.tl);
  return p;
}

void ManagedPixelBuffer::adoptData(uint8_t* frame, int64_t capacity) {
  if (frame != data_) delete[] data_;
  data_ = frame;
  capacity_ = capacity;
  stride_ = rect_.isEmpty() ? 0 : rect_.width();
  PLAT_ASSERT(capacity_ >= sizeBytes());
}

void ManagedPixelBuffer::adoptData(uint8_t* frame, int64_t capacity, const Rect& rect) {
  // Set first, since the other overload derives the stride and the required size from it.
  rect_ = rect;
  adoptData(frame, capacity);
}

}  // namespace rfb
