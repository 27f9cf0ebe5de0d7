// The overlay's X11 back end: one override-redirect window per monitor that
// takes no input (an empty input shape) and shows only the pixels of the
// lines (a bounding shape of the strokes), so the desktop stays visible and
// usable beneath it without a compositor. The windows use the root's
// visual, which has no alpha: a line's colour is drawn premultiplied by its
// current alpha, so it darkens as it fades and is gone at alpha 0.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdHandler.h"
#include "libs/annotation/server/annotators/AnnotatorBase.h"

struct _XDisplay;
namespace io {
class FdManager;
}

namespace annotator {

class X11Window;

class X11Annotator : public annotation::AnnotatorBase {
 public:
  // Opens the display (null: $DISPLAY); throws plat::Exception when it
  // cannot.
  X11Annotator(io::MsgIpc* channel, const char* display);
  ~X11Annotator() override;

  _XDisplay* display() const noexcept { return dpy_; }
  // The X window ids, in window order.
  std::vector<unsigned long> windowIds() const;
  // Requests that change the screen since start-up (tests and benchmarks).
  unsigned long drawCalls() const noexcept { return drawCalls_; }

 protected:
  void redrawWindow(const annotation::WindowPtr& window, const rfb::Rect& rect) override;
  std::vector<annotation::WindowPtr> createWindows() override;

 private:
  // The X connection's events (exposures) on the loop that made this.
  struct Events : io::FdHandler {
    void readable() override;
    X11Annotator* owner = nullptr;
  };
  void handleEvents();

  _XDisplay* dpy_;
  unsigned long drawCalls_ = 0;
  Events events_;
  io::FdManager* fdManager_ = nullptr;
};

// The pixel of a colour 0xAARRGGBB, premultiplied, on a visual of that
// depth (32: the alpha byte too).
unsigned long premultipliedPixel(uint32_t argb, int depth);

}  // namespace annotator
