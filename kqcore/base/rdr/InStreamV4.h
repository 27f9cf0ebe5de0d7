// Reader of V4 frames: a 2-byte big-endian header (bit 15 set on the last
// frame of a message, bits 0-14 the payload length) before each payload.
#pragma once

#include "kqcore/base/rdr/FramedInStream.h"

namespace rdr {

class InStreamV4 : public FramedInStream {
 public:
  explicit InStreamV4(InStream* underlying = nullptr) : FramedInStream(underlying) {}

 protected:
  void readFrameHeader(int* length, bool* last, bool first) override;
};

}  // namespace rdr
