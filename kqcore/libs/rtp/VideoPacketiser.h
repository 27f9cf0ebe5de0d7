// Turns video frames into RTP packets: the frame's pixels go through the
// current encoder and every payload gets its RTP header. Results come back
// through the callback, in batches in packet order, on the owner's thread.
//
// One frame at a time: the next packetise comes only after packetsReady with
// the frame complete or after packetiseFailed. Packets already numbered when
// a frame fails are handed over before the failure is reported, so the
// packet numbers the owner sees never skip.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/rfb/Rect.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rtp/MediaFormat.h"
#include "kqcore/libs/rtp/VideoFrame.h"
#include "kqcore/libs/rtp/VideoPacket.h"

namespace plat {
class IntParameter;
class StringParameter;
}  // namespace plat

namespace rtp {

class VideoEncoder;
class VideoEncoderFactory;

class VideoPacketiser {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // A batch in packet order; the receiver may move packets out, the
    // packetiser clears the list afterwards. `ssrc` is the one given to
    // packetise.
    virtual void packetsReady(std::vector<VideoPacket>& packets, uint32_t ssrc,
                              bool frameComplete) = 0;
    // The frame is abandoned.
    virtual void packetiseFailed(const char* text) = 0;
  };

  // The threaded packetiser when `_VideoPacketiserType` is "Threaded" (any
  // case) and fewer than `_VideoPacketizerThreadsMax` threaded ones exist in
  // the process; otherwise the timer-driven one.
  static std::unique_ptr<VideoPacketiser> create(Callback* callback);

  virtual ~VideoPacketiser() = default;

  // The encoder for `format`, owned by the packetiser: the current one when
  // its format equals this one (fmtp text included), else a new one from
  // the factory. A format whose clock rate is outside 1..10000000 Hz throws
  // plat::Exception. Not while a frame is being encoded.
  virtual VideoEncoder* getEncoder(const MediaFormat& format, VideoEncoderFactory* factory) = 0;
  // Lets the current encoder round the region outwards to its grid.
  virtual void alignRegion(rfb::Region& region, const rfb::Point& origin) = 0;
  virtual void packetise(const VideoFrame& frame, uint32_t ssrc) = 0;
  // Adds the last frame's counters to the totals.
  virtual void getStats(uint64_t& pixels, uint64_t& rawBytes, uint64_t& encodedBytes) = 0;
};

// `_VideoPacketiserType` (alias `_VideoPacketizerType`), default "Threaded".
plat::StringParameter& videoPacketiserTypeParam();
// `_VideoPacketizerThreadsMax`, default 4.
plat::IntParameter& videoPacketiserThreadsMaxParam();

}  // namespace rtp
