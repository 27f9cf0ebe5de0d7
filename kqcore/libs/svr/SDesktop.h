// What the RFB server drives: the desktop's input and its life while
// viewers are authenticated.
#pragma once

#include "kqcore/base/rfb/InputHandler.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Rect.h"

namespace svr {

class SServer;

class SDesktop : public rfb::InputHandler {
 public:
  // The first viewer authenticated. The desktop must have called the
  // server's setPixelBuffer by the time this returns.
  virtual void start(SServer* server) = 0;
  // The last authenticated viewer went.
  virtual void stop() = 0;
  // A viewer wants an update.
  virtual void fbUpdateRequest() = 0;
  virtual rfb::Rect getFramebufferRect() = 0;
  // May change the format a newly authenticated connection is offered;
  // true when it did.
  virtual bool adjustPixelFormat(rfb::PixelFormat& pf) = 0;
};

}  // namespace svr
