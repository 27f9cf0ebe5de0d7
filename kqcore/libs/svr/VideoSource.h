// What the RTP video sender of a 6.0 connection takes its frames from.
// Kept here until the RTP library exists and takes it over.
#pragma once

#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Rect.h"
#include "kqcore/base/rfb/Region.h"

namespace rtp {

class VideoSender;

class VideoSource {
 public:
  // The sender wants the next frame.
  virtual void startVideo(VideoSender* sender) = 0;
  virtual void regionLost(const rfb::Region& region, bool refreshDesktop, bool disableCopy) = 0;
  virtual rfb::Rect getFramebufferRect() = 0;
  virtual void setPixelFormat(const rfb::PixelFormat& pf) = 0;
  virtual const rfb::PixelFormat& getPixelFormat() = 0;
  virtual void stopVideo() = 0;
  virtual ~VideoSource() = default;
};

}  // namespace rtp
