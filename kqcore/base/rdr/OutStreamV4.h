// Writer of V4 frames: at most 32766 payload bytes per frame behind a 2-byte
// big-endian header whose bit 15 marks the last frame of a message.
#pragma once

#include "kqcore/base/rdr/FramedOutStream.h"

namespace rdr {

class OutStreamV4 : public FramedOutStream {
 public:
  static constexpr int kMaxPayload = 32766;

  explicit OutStreamV4(OutStream* underlying = nullptr)
      : FramedOutStream(underlying, kMaxPayload, 2) {}

 protected:
  void writeFrameHeader(int length, bool last, bool first) override;
};

}  // namespace rdr
