// What both packetisers share: the encoder, a private copy of the frame's
// pixels that the encoder reads, the packet numbering and RTP timestamps,
// and the per-frame statistics. The variants decide where packets are kept
// and when they go back to the owner.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/rfb/ColourMap.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/TransPixelBuffer.h"
#include "kqcore/libs/rtp/VideoEncoder.h"
#include "kqcore/libs/rtp/VideoPacketiser.h"

namespace rtp {

class VideoPacketiserBase : public VideoPacketiser, public VideoEncoderCallback {
 public:
  VideoPacketiserBase();
  ~VideoPacketiserBase() override;

  VideoEncoder* getEncoder(const MediaFormat& format, VideoEncoderFactory* factory) override;
  void alignRegion(rfb::Region& region, const rfb::Point& origin) override;
  void getStats(uint64_t& pixels, uint64_t& rawBytes, uint64_t& encodedBytes) override;

  // Copies the frame's copied and changed pixels and hands the copy to the
  // encoder. Every failure goes to setError.
  virtual void startFrame(const VideoFrame& frame, uint32_t ssrc);

  uint32_t writePacket(bool marker, int64_t time, int length, const uint8_t* payload,
                       const rfb::Region& region, bool hasCopyRect) override;

  // Added to every RTP timestamp.
  uint32_t timestampOffset() const noexcept { return timestampOffset_; }

 protected:
  struct Payload {
    const rfb::Region& region;
    uint32_t extSeq;
    uint32_t timestamp;
    uint16_t frameNumber;
    bool hasCopyRect;
    bool marker;
    int length;
    const uint8_t* data;
    uint32_t ssrc;
  };

  virtual void queuePacket(const Payload& payload) = 0;
  virtual void setError(const char* text) = 0;

  // One step of the encoder. True when the encoder finished the frame or
  // failed (setError has then been called).
  bool encodeStep();
  // Appends the packet, header written, to `list`.
  void addPacket(std::vector<VideoPacket>& list, const Payload& payload);
  // Ends the frame after `e`: the frame number moves on, setError gets the
  // exception's display text.
  void failFrame(const plat::Exception& e);

  std::unique_ptr<VideoEncoder> encoder_;
  bool packetising_ = false;

 private:
  rfb::ManagedColourMap colourMap_;
  rfb::ManagedPixelBuffer copy_;
  rfb::TransPixelBuffer trans_;
  uint32_t ssrc_ = 0;
  int32_t statPixels_ = 0;
  int32_t statRawBytes_ = 0;
  int32_t statEncodedBytes_ = 0;
  uint32_t packetCounter_ = 0;
  uint16_t frameNumber_ = 0;
  uint32_t timestampOffset_ = 0;
};

}  // namespace rtp
