// Makes the RFB video encoder for a negotiated format and describes the
// codec to SDP with what its owner reports of the session.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Rect.h"
#include "kqcore/libs/rfb/VideoCodecInfoRfb.h"

namespace rfb {

class VideoEncoderFactoryRfb : public rtp::VideoEncoderFactory, private VideoCodecInfoRfb {
 public:
  class Callback {
   public:
    virtual std::vector<int32_t> getEncodings() = 0;
    virtual PixelFormat getPixelFormat() = 0;
    virtual Rect getFramebufferRect() = 0;
    // -1 for none.
    virtual int32_t getPreferredEncoding() = 0;
    virtual ~Callback() = default;
  };

  // The callback is not owned.
  explicit VideoEncoderFactoryRfb(Callback* callback) : callback_(callback) {}

  rtp::VideoCodecInfo* codecInfo() override { return this; }
  // Throws plat::Exception for a format of another codec.
  rtp::VideoEncoder* createEncoder(rtp::VideoEncoderCallback* callback,
                                   const rtp::MediaFormat& format) override;
  plat::String getFmtp() override;

 private:
  Callback* callback_;
};

}  // namespace rfb
