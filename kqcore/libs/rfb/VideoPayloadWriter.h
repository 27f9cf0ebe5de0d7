// The writer of one frame's payloads: rectangle records go into the current
// payload, a record that does not fit is cut into fragments over the following
// payloads, and each payload goes to the callback in place.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rfb/Rect.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rfb/VideoEncoderRfb.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbenc/EncoderCallback.h"
#include "kqcore/libs/rfbenc/RewindableMemOutStream.h"

namespace rfb {

class VideoEncoderRfb::PayloadWriter : private EncoderCallback {
 public:
  // Writes the frame-start header; headerState is updated to it. Throws
  // plat::Exception when no encoder exists for the encoding or the maximum
  // payload cannot hold the headers.
  PayloadWriter(rtp::VideoEncoderCallback* callback, plat::Time time, const Rect& framebuffer,
                const PixelFormat& pf, const Region& copied, const Region& changed,
                uint8_t (&headerState)[kHeaderStateLen], int maxPayload, int encoding);
  ~PayloadWriter() override;

  Encoder& encoder() { return *encoder_; }
  // Bytes the current payload may still take.
  int room() { return maxPayload_ - payload_.length(); }
  int fragments() const noexcept { return fragments_; }
  // Hands over the current payload and starts the next one.
  void emit(bool last);
  // Emits unless the payload holds no fragment yet.
  void emitIfUsed() {
    if (fragments_ > 0) emit(false);
  }
  // True once after each payload that was not the frame's first.
  bool takePayloadStart() {
    bool was = payloadStart_;
    payloadStart_ = false;
    return was;
  }
  // The record of a CopyRect: the offset relative to the previous one.
  void writeCopyRect(const Rect& r, const Point& offset);

  rdr::OutStream* startRect(const Rect& r, int encoding, bool translate) override;
  void endRect(bool flush) override;
  int majorVersion() override { return 6; }

 private:
  void restartPayload(int formatWord);
  void writeFragments(int n);

  rtp::VideoEncoderCallback* callback_;
  std::unique_ptr<Encoder> encoder_;
  plat::Time time_;
  RewindableMemOutStream payload_;
  RewindableMemOutStream spill_;
  uint16_t formatNumber_ = 0;
  int maxPayload_;
  Rect framebuffer_;
  int lengthPos_ = -1;
  Rect openRect_;
  int fragments_ = 0;
  Region covered_;
  int32_t prevX_ = 0, prevY_ = 0, prevW_ = 0, prevH_ = 0;
  int32_t prevDx_ = 0, prevDy_ = 0;
  bool hasCopyRect_ = false;
  bool payloadStart_ = false;
};

}  // namespace rfb
