#include "kqcore/libs/rtp/TimerVideoPacketiser.h"

#include "kqcore/base/plat/Assert.h"

namespace rtp {

TimerVideoPacketiser::TimerVideoPacketiser(VideoPacketiser::Callback* callback)
    : callback_(callback) {}

void TimerVideoPacketiser::packetise(const VideoFrame& frame, uint32_t ssrc) {
  PLAT_ASSERT(!timer_.isArmed());
  packets_.clear();
  error_ = plat::String();
  reportSsrc_ = ssrc;
  frameComplete_ = false;
  timer_.start(0);
  startFrame(frame, ssrc);
}

void TimerVideoPacketiser::queuePacket(const Payload& payload) {
  addPacket(packets_, payload);
  reportSsrc_ = payload.ssrc;
  frameComplete_ = payload.marker;
}

void TimerVideoPacketiser::setError(const char* text) {
  error_ = plat::String(text);
}

bool TimerVideoPacketiser::handleTimeout(plat::Timer*) {
  // A frame whose start failed is not encoded.
  if (error_.isNull() && encodeStep()) frameComplete_ = true;
  if (!error_.isNull()) {
    plat::String text = std::move(error_);
    error_ = plat::String();
    if (!packets_.empty()) {
      callback_->packetsReady(packets_, reportSsrc_, false);
      packets_.clear();
    }
    callback_->packetiseFailed(text.c_str());
    return false;
  }
  if (!frameComplete_) timer_.start(0);
  bool complete = frameComplete_;
  // The owner may start the next frame from the callback: the batch is ours
  // to clear only until then.
  std::vector<VideoPacket> batch;
  batch.swap(packets_);
  callback_->packetsReady(batch, reportSsrc_, complete);
  batch.clear();
  if (packets_.empty() && packets_.capacity() < batch.capacity()) packets_.swap(batch);
  return false;
}

}  // namespace rtp
