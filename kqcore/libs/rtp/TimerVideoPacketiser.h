// The packetiser that encodes on its owner's thread, one encode step per
// zero-delay timer expiry, so that the event loop runs between steps.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/libs/rtp/VideoPacketiserBase.h"

namespace rtp {

class TimerVideoPacketiser : public VideoPacketiserBase, private plat::Timer::Callback {
 public:
  explicit TimerVideoPacketiser(VideoPacketiser::Callback* callback);

  void packetise(const VideoFrame& frame, uint32_t ssrc) override;

 private:
  void queuePacket(const Payload& payload) override;
  // Keeps the packets queued so far: they go to the owner before the error.
  void setError(const char* text) override;
  bool handleTimeout(plat::Timer* timer) override;

  VideoPacketiser::Callback* callback_;
  plat::Timer timer_{this};
  std::vector<VideoPacket> packets_;
  uint32_t reportSsrc_ = 0;
  bool frameComplete_ = false;
  plat::String error_;
};

}  // namespace rtp
