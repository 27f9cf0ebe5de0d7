// What the RFB server drives: the desktop's input and its life while
// viewers are authenticated.
#pragma once

#include <cstdint>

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
  // A viewer's next update must hold every change made until now: the
  // desktop reports them, then calls the server's updatesSynced(id). False
  // when nothing will answer (a desktop whose framebuffer is always
  // current, or one that cannot be asked now).
  virtual bool syncUpdates(uint32_t /*id*/) { return false; }
  virtual rfb::Rect getFramebufferRect() = 0;
  // May change the format a newly authenticated connection is offered;
  // true when it did.
  virtual bool adjustPixelFormat(rfb::PixelFormat& pf) = 0;
};

}  // namespace svr
