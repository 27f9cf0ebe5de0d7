// The audio packetizer on its owner's thread: the capture (through the
// capture restart wrapper) runs on that thread's event loop, and every
// captured block is encoded and handed over at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/libs/aud/AudioCaptureRetryer.h"
#include "kqcore/libs/rtpenc/AudioCodec.h"
#include "kqcore/libs/rtpenc/AudioPacketizer.h"

namespace rtp {

class AudioPacketizerImpl : public AudioPacketizer,
                            public aud::AudioCaptureCallback,
                            public AudioEncoder::Callback {
 public:
  // `source` must outlive the packetizer. The capture has reported its
  // format (through the callback's formatChanged) when this returns.
  AudioPacketizerImpl(AudioPacketizer::Callback* callback, aud::AudioSource* source,
                      uint32_t maxPayload, const char* peerAddress);
  ~AudioPacketizerImpl() override;
  AudioPacketizerImpl(const AudioPacketizerImpl&) = delete;
  AudioPacketizerImpl& operator=(const AudioPacketizerImpl&) = delete;

  void pauseCapture(bool paused) override;
  void releaseCapture() override;
  void updateDesc(uint32_t ssrc) override;
  void setMediaFormat(const MediaFormat& format) override;
  void setMaxPayload(uint32_t bytes) override;
  void setLossRate(float loss) override;
  aud::AudioFormat getFormat() override { return capture_; }

  // Subtracted from every encoder timestamp.
  uint32_t timestampOffset() const noexcept { return timestampOffset_; }
  float lossRate() const noexcept { return lossRate_; }

 private:
  void formatChanged(const aud::AudioFormat& format) override;
  void audioCaptured(const void* data, int frames, uint64_t position) override;
  void captureFailed() override {}
  uint32_t encoded(bool marker, uint32_t timestamp, int length, const uint8_t* payload) override;
  void makeEncoder();

  AudioPacketizer::Callback* callback_;
  std::vector<AudioPacket> packets_;
  uint32_t counter_ = 0;
  uint32_t timestampOffset_;
  std::unique_ptr<AudioEncoder> encoder_;
  bool encoderFailed_ = false;
  bool fadeIn_ = true;
  plat::MBuf<unsigned char> work_;
  uint32_t maxPayload_;
  uint32_t ssrc_ = 0;
  float lossRate_ = 0;
  MediaFormat format_;
  aud::AudioFormat capture_;
  // Last: it calls back into the members above until it has gone.
  std::unique_ptr<aud::AudioCaptureRetryer> retryer_;
};

}  // namespace rtp
