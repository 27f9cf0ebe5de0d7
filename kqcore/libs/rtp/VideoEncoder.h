// The video encoder that a packetiser drives step by step, the callback it
// hands its payloads to, and the factory that makes one for a format.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/rfb/Rect.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/rtp/MediaFormat.h"
#include "kqcore/libs/rtp/VideoFrame.h"

namespace rtp {

class VideoEncoderCallback {
 public:
  // One payload of the frame; `time` in 100-ns units. Returns the packet's
  // number. Runs on the thread of the encode step; a payload that does not
  // fit a packet throws plat::Exception.
  virtual uint32_t writePacket(bool marker, int64_t time, int length, const uint8_t* payload,
                               const rfb::Region& region, bool hasCopyRect) = 0;
  virtual ~VideoEncoderCallback() = default;
};

class VideoEncoder {
 public:
  VideoEncoder(VideoEncoderCallback* callback, const MediaFormat& format)
      : callback_(callback), format_(format) {}
  virtual ~VideoEncoder() = default;
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Takes the frame to encode from its target and source buffers.
  virtual void startFrame(const VideoFrame& frame) = 0;
  // Encodes the next part of the frame, emitting zero or more payloads;
  // `pixels` gets the pixels encoded in this step. True when the frame is
  // done.
  virtual bool encode(uint32_t& pixels) = 0;
  // Rounds the region outwards to the encoder's own grid at `origin`.
  virtual void alignRegion(rfb::Region& /*region*/, const rfb::Point& /*origin*/) {}
  // The pixel format the viewer asked for in the format parameters, or null.
  virtual const rfb::PixelFormat* getClientPixelFormat() const { return nullptr; }
  virtual bool isLossy() const { return false; }

  const MediaFormat& format() const noexcept { return format_; }

 protected:
  VideoEncoderCallback* callback_;
  MediaFormat format_;
};

// What SDP needs of a video codec.
class VideoCodecInfo {
 public:
  virtual ~VideoCodecInfo() = default;
  virtual const char* codecName() const = 0;
  // Appends this codec's formats under the payload type.
  virtual void addFormats(std::vector<MediaFormat>& formats, int payloadType) = 0;
  // Whether the remote format is one of this codec; a given local format
  // then takes this side's format parameters.
  virtual bool matchFormat(const MediaFormat& remote, MediaFormat* local) = 0;
};

class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  // The codec's SDP side; null when the factory has none.
  virtual VideoCodecInfo* codecInfo() { return nullptr; }
  // A new encoder, owned by the caller.
  virtual VideoEncoder* createEncoder(VideoEncoderCallback* callback,
                                      const MediaFormat& format) = 0;
};

}  // namespace rtp
