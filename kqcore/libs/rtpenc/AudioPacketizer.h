// Turns the desktop's audio into RTP packets: a capture of the audio source,
// the encoder of the negotiated format and the RTP header. Results come back
// through the callback on the owner's thread, in batches in packet order.
// Nothing is encoded until the owner gives a non-zero SSRC.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/libs/aud/AudioFormat.h"
#include "kqcore/libs/rtp/MediaFormat.h"
#include "kqcore/libs/rtpenc/AudioPacket.h"

namespace aud {
class AudioSource;
}

namespace plat {
class BoolParameter;
class IntParameter;
class StringParameter;
template <typename T>
class ThreadSafeParamGetter;
}  // namespace plat

namespace rtp {

class AudioPacketizer {
 public:
  class Callback {
   public:
    // The capture format changed; the owner renegotiates.
    virtual void formatChanged() = 0;
    // A batch in counter order; the packetizer clears the list afterwards.
    virtual void packetsReady(std::vector<AudioPacket>& packets) = 0;
    virtual ~Callback() = default;
  };

  virtual void pauseCapture(bool paused) = 0;
  // Pauses and lets the capture go, so that the sound server keeps nothing
  // for it; pauseCapture(false) starts a new one.
  virtual void releaseCapture() = 0;
  // The SSRC written into the packets; 0 encodes nothing.
  virtual void updateDesc(uint32_t ssrc) = 0;
  // The format to encode; the encoder is made again for it.
  virtual void setMediaFormat(const MediaFormat& format) = 0;
  virtual void setMaxPayload(uint32_t bytes) = 0;
  // 0 to 1.
  virtual void setLossRate(float loss) = 0;
  // The current capture format.
  virtual aud::AudioFormat getFormat() = 0;
  virtual ~AudioPacketizer() = default;

  // "_AudioPacketizerType": "Threaded" (any case) for a packetizer thread.
  static plat::StringParameter& typeParam();
  // "_AudioPacketizerThreadsMax": how many packetizer threads may exist.
  static plat::IntParameter& threadsMaxParam();
  // "_AudioCaptureTarget" and "_AudioCaptureMax", milliseconds, read on the
  // packetizer's thread.
  static plat::IntParameter& captureTargetParam();
  static plat::IntParameter& captureMaxParam();
  static plat::ThreadSafeParamGetter<int>& captureTarget();
  static plat::ThreadSafeParamGetter<int>& captureMax();
  // "_AudioCaptureMeter": a level meter of every block on stderr.
  static plat::BoolParameter& captureMeterParam();
  static plat::ThreadSafeParamGetter<bool>& captureMeter();
};

}  // namespace rtp
