// The writer side of an encoder: starts and ends rectangles, lends a scratch
// buffer shared by all encoders of one writer, and answers questions about
// the output.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/region/RgnRegion.h"

namespace rdr {
class OutStream;
}  // namespace rdr

namespace rfb {

struct Rect;
class Region;

class EncoderCallback {
 public:
  // getBuffer never hands out more than this unless the caller requires it.
  static constexpr uint32_t kBufferLimit = 16384;

  EncoderCallback() = default;
  EncoderCallback(const EncoderCallback&) = delete;
  EncoderCallback& operator=(const EncoderCallback&) = delete;

  // A writer that announced a rectangle count writes an empty Raw rectangle.
  virtual void skipRect() {}
  // Writes the rectangle header and returns the stream for its data;
  // translate moves r by the connection's framebuffer origin.
  virtual rdr::OutStream* startRect(const Rect& r, int encoding, bool translate) = 0;
  virtual void endRect(bool flush) = 0;
  // At least `required` elements of elementSize bytes, up to `wanted` within
  // the limit; *got (may be null) gets the elements the whole buffer holds.
  // Valid until the next call.
  virtual uint8_t* getBuffer(int elementSize, int required, int wanted, int* got);
  // Bytes written so far; 0 when the writer does not count.
  virtual int outputLength() { return 0; }
  virtual int majorVersion() { return 4; }
  // The boxes an update of `region` consists of; valid while the region and
  // this callback are unchanged.
  virtual int getRects(const Region& region, const RgnRect** boxes);
  virtual ~EncoderCallback();

 protected:
  uint32_t bufferLimit_ = kBufferLimit;
  plat::MBuf<unsigned char> buffer_;
};

}  // namespace rfb
