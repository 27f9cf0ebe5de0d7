// What the RTP video sender of a 6.0 connection takes its frames from, and
// how the frames come back to it.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Rect.h"
#include "kqcore/base/rfb/Region.h"

namespace rfb {
class PixelBuffer;
}

namespace rtp {

class VideoSender;

// The screen changes of one frame.
struct VideoChanges {
  rfb::Region copied;
  int32_t dx = 0;
  int32_t dy = 0;
  rfb::Region changed;
};

class VideoSourceCallback {
 public:
  // The frame that startVideo asked for: `target` holds the pixels in the
  // viewer's format, `source` is the desktop framebuffer.
  virtual void frameReady(rfb::PixelBuffer* target, rfb::PixelBuffer* source,
                          const VideoChanges& changes) = 0;
  virtual ~VideoSourceCallback() = default;
};

class VideoSource {
 public:
  // The sender wants the next frame.
  virtual void startVideo(VideoSender* sender) = 0;
  // The region must be sent again: `refreshDesktop` also asks for a fresh
  // capture of it, `disableCopy` keeps it from being sent as a copy.
  virtual void regionLost(const rfb::Region& region, bool refreshDesktop, bool disableCopy) = 0;
  virtual rfb::Rect getFramebufferRect() = 0;
  virtual void setPixelFormat(const rfb::PixelFormat& pf) = 0;
  virtual const rfb::PixelFormat& getPixelFormat() = 0;
  virtual void stopVideo() = 0;
  virtual ~VideoSource() = default;
};

}  // namespace rtp
