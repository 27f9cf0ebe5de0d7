// A full-frame pixel buffer that owns its frame; its stride is its width.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/PixelBuffer.h"

namespace rfb {

class ManagedPixelBuffer : public ConfigurablePixelBuffer {
 public:
  // The pixels are not cleared.
  ManagedPixelBuffer(const PixelFormat& pf, const Rect& rect, const ColourMap* cm = nullptr);
  ~ManagedPixelBuffer() override;

  // A new format clears the whole allocation.
  void setPF(const PixelFormat& pf) override;
  // Replaces and clears the frame; with preserveContents the overlap keeps
  // its pixels.
  void resize(const Point& size) override;
  void setColourMap(const ColourMap* cm) override { colourMap_ = cm; }
  // Moves the rect to a new top-left, size and pixels unchanged.
  void moveTo(const Point& tl) { rect_ = Rect(tl, tl.translate(rect_.br.subtract(rect_.tl))); }

  // Called after every change of format or rect; never shrinks the frame.
  void allocate();
  int64_t sizeBytes() const;
  int64_t capacity() const { return capacity_; }

  // Hands the frame (array new) to the caller; the rect shrinks to its
  // top-left.
  uint8_t* takeData();
  // Takes a frame from array new of `capacity` bytes, which must hold the rect.
  void adoptData(uint8_t* frame, int64_t capacity);
  void adoptData(uint8_t* frame, int64_t capacity, const Rect& rect);

  bool preserveContents = false;

 private:
  int64_t capacity_ = 0;
};

}  // namespace rfb
