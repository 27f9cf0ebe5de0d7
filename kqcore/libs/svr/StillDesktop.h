// A desktop of the server's own for driving the server with no agent (the
// benchmarks and the fuzz targets): a black 32-bit framebuffer that only
// its owner paints, and input that goes nowhere.
#pragma once

#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/libs/svr/SDesktop.h"
#include "kqcore/libs/svr/SServer.h"

namespace svr {

class StillDesktop : public SDesktop {
 public:
  StillDesktop(int w, int h)
      : pb(rfb::PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0), rfb::Rect(0, 0, w, h)) {
    pb.fillRect(pb.getRect(), 0);
  }
  void start(SServer* s) override { s->setPixelBuffer(&pb); }
  void stop() override {}
  void fbUpdateRequest() override {}
  rfb::Rect getFramebufferRect() override { return pb.getRect(); }
  bool adjustPixelFormat(rfb::PixelFormat&) override { return false; }
  void keyEvent(uint32_t, bool) override {}
  void pointerEvent(const rfb::Point&, int, bool) override {}
  void clientCutText(uint32_t, const char*) override {}

  rfb::ManagedPixelBuffer pb;
};

}  // namespace svr
