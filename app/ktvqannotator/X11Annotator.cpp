#include "app/ktvqannotator/X11Annotator.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace annotator {

namespace {

plat::LogSrc x11Log("X11Annotator");

std::vector<rfb::Rect> monitorAreas(Display* dpy) {
  std::vector<rfb::Rect> areas;
  int n = 0;
  if (XRRMonitorInfo* m = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n)) {
    for (int i = 0; i < n; i++)
      areas.emplace_back(m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height);
    XRRFreeMonitors(m);
  }
  if (areas.empty()) {
    int s = DefaultScreen(dpy);
    areas.emplace_back(0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s));
  }
  return areas;
}

}  // namespace

unsigned long premultipliedPixel(uint32_t argb, int depth) {
  uint32_t a = argb >> 24;
  auto scale = [&](int shift) { return (((argb >> shift) & 0xFF) * a + 127) / 255; };
  unsigned long pixel = scale(16) << 16 | scale(8) << 8 | scale(0);
  if (depth == 32) pixel |= (unsigned long)a << 24;
  return pixel;
}

// A window with its picture (the background pixmap) and its stroke mask
// (the bounding shape).
class X11Window : public annotation::AnnotationWindow {
 public:
  X11Window(Display* dpy, const rfb::Rect& area) : AnnotationWindow(area), dpy_(dpy) {
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    XVisualInfo vi;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.border_pixel = 0;
    unsigned long mask = CWOverrideRedirect | CWBorderPixel;
    Visual* visual = DefaultVisual(dpy, screen);
    depth_ = DefaultDepth(dpy, screen);
    if (XMatchVisualInfo(dpy, screen, 32, TrueColor, &vi)) {
      visual = vi.visual;
      depth_ = 32;
      colormap_ = XCreateColormap(dpy, root, visual, AllocNone);
      attrs.colormap = colormap_;
      mask |= CWColormap;
    }
    unsigned w = unsigned(area.width()), h = unsigned(area.height());
    window_ = XCreateWindow(dpy, root, area.tl.x, area.tl.y, w, h, 0, depth_, InputOutput, visual,
                            mask, &attrs);
    picture_ = XCreatePixmap(dpy, window_, w, h, unsigned(depth_));
    mask_ = XCreatePixmap(dpy, window_, w, h, 1);
    pictureGc_ = XCreateGC(dpy, picture_, 0, nullptr);
    maskGc_ = XCreateGC(dpy, mask_, 0, nullptr);
    XSetForeground(dpy, pictureGc_, 0);
    XFillRectangle(dpy, picture_, pictureGc_, 0, 0, w, h);
    XSetForeground(dpy, maskGc_, 0);
    XFillRectangle(dpy, mask_, maskGc_, 0, 0, w, h);
    XSetWindowBackgroundPixmap(dpy, window_, picture_);
    // Clicks and keys go to whatever lies beneath.
    XShapeCombineRectangles(dpy, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XShapeCombineMask(dpy, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
    XStoreName(dpy, window_, "ktvqannotator");
  }
  ~X11Window() override {
    XFreeGC(dpy_, pictureGc_);
    XFreeGC(dpy_, maskGc_);
    XFreePixmap(dpy_, picture_);
    XFreePixmap(dpy_, mask_);
    XDestroyWindow(dpy_, window_);
    if (colormap_) XFreeColormap(dpy_, colormap_);
    XFlush(dpy_);
  }

  void setVisible(bool on) override {
    if (on)
      XMapRaised(dpy_, window_);
    else
      XUnmapWindow(dpy_, window_);
    XFlush(dpy_);
  }

  // Draws what lies in `rect` (desktop coordinates) afresh.
  unsigned long redraw(const rfb::Rect& rect, const std::vector<annotation::Record>& records) {
    rfb::Rect local = rect.translate(rfb::Point(-area.tl.x, -area.tl.y));
    XRectangle clip{short(local.tl.x), short(local.tl.y), (unsigned short)local.width(),
                    (unsigned short)local.height()};
    XSetClipRectangles(dpy_, pictureGc_, 0, 0, &clip, 1, Unsorted);
    XSetClipRectangles(dpy_, maskGc_, 0, 0, &clip, 1, Unsorted);
    XSetForeground(dpy_, pictureGc_, 0);
    XFillRectangle(dpy_, picture_, pictureGc_, clip.x, clip.y, clip.width, clip.height);
    XSetForeground(dpy_, maskGc_, 0);
    XFillRectangle(dpy_, mask_, maskGc_, clip.x, clip.y, clip.width, clip.height);
    XSetForeground(dpy_, maskGc_, 1);
    unsigned long calls = 2;
    std::vector<XPoint> points;
    for (const annotation::Record& r : records) {
      auto* seq = dynamic_cast<annotation::LineSequenceData*>(r->shape().get());
      if (!seq || seq->points().size() < 2) continue;
      points.clear();
      for (const rfb::Point& p : seq->points())
        points.push_back(XPoint{short(p.x - area.tl.x), short(p.y - area.tl.y)});
      unsigned width = unsigned(seq->width());
      XSetLineAttributes(dpy_, pictureGc_, width, LineSolid, CapRound, JoinRound);
      XSetLineAttributes(dpy_, maskGc_, width, LineSolid, CapRound, JoinRound);
      XSetForeground(dpy_, pictureGc_, premultipliedPixel(r->colour(), depth_));
      XDrawLines(dpy_, picture_, pictureGc_, points.data(), int(points.size()), CoordModeOrigin);
      XDrawLines(dpy_, mask_, maskGc_, points.data(), int(points.size()), CoordModeOrigin);
      calls += 2;
    }
    XShapeCombineMask(dpy_, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
    XClearArea(dpy_, window_, clip.x, clip.y, clip.width, clip.height, False);
    XFlush(dpy_);
    return calls;
  }

  Window id() const noexcept { return window_; }

 private:
  Display* dpy_;
  int depth_ = 24;
  Colormap colormap_ = 0;
  Window window_ = 0;
  Pixmap picture_ = 0;
  Pixmap mask_ = 0;
  GC pictureGc_ = nullptr;
  GC maskGc_ = nullptr;
};

X11Annotator::X11Annotator(io::MsgIpc* channel, const char* display)
    : AnnotatorBase(channel), dpy_(XOpenDisplay(display)) {
  if (!dpy_) throw plat::ExceptionFmt("Unable to open display %s", display ? display : "");
  int event = 0, error = 0;
  if (!XShapeQueryExtension(dpy_, &event, &error)) {
    XCloseDisplay(dpy_);
    throw plat::Exception("The X server has no SHAPE extension");
  }
}

X11Annotator::~X11Annotator() {
  // The windows go before the display they live on.
  dropWindows();
  XCloseDisplay(dpy_);
}

std::vector<unsigned long> X11Annotator::windowIds() const {
  std::vector<unsigned long> ids;
  for (const annotation::WindowPtr& w : windows()) ids.push_back(static_cast<X11Window&>(*w).id());
  return ids;
}

std::vector<annotation::WindowPtr> X11Annotator::createWindows() {
  std::vector<annotation::WindowPtr> out;
  for (const rfb::Rect& area : monitorAreas(dpy_)) {
    if (area.isEmpty()) continue;
    out.push_back(std::make_shared<X11Window>(dpy_, area));
  }
  XFlush(dpy_);
  x11Log.debug("%zu windows", out.size());
  return out;
}

void X11Annotator::redrawWindow(const annotation::WindowPtr& window, const rfb::Rect& rect) {
  drawCalls_ += static_cast<X11Window&>(*window).redraw(rect, getAnnotations(rect));
}

}  // namespace annotator
