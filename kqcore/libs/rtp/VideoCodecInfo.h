// What a video codec tells the sender beyond its encoder: the formats it
// puts into SDP, and what an encoder asks of the frames it gets. An encoder
// factory or encoder that has something to say implements these as well.
#pragma once

#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/libs/rtp/MediaFormat.h"

namespace rtp {

class SdpMedia;

class VideoCodecInfo {
 public:
  virtual ~VideoCodecInfo() = default;
  // Adds the codec's formats to an offer, numbered from `nextPayloadType`.
  virtual void addFormats(SdpMedia& media, int& nextPayloadType) = 0;
  // Whether an offered format is the codec's; may adjust the answer's copy.
  virtual bool acceptFormat(const MediaFormat& offered, MediaFormat& answer) = 0;
};

class VideoEncoderNeeds {
 public:
  virtual ~VideoEncoderNeeds() = default;
  // The pixel format the encoder wants its target in; null for any.
  virtual const rfb::PixelFormat* pixelFormat() = 0;
  // Whether the encoder may be sent copied areas; when this turns false the
  // whole screen is sent again.
  virtual bool copyAllowed() = 0;
};

}  // namespace rtp
