#include "app/ktvqannotator/X11Annotator.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>

#include "kqcore/base/io/FdManager.h"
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
class X11Window : public annotation::AnnotationWindow, annotation::DrawnSink {
 public:
  X11Window(Display* dpy, const rfb::Rect& area) : AnnotationWindow(area), dpy_(dpy) {
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.border_pixel = 0;
    attrs.background_pixmap = None;
    unsigned long mask = CWOverrideRedirect | CWBorderPixel | CWBackPixmap;
    // The root's own visual: the pixels go straight to the screen, with or
    // without a compositor.
    Visual* visual = DefaultVisual(dpy, screen);
    depth_ = DefaultDepth(dpy, screen);
    unsigned w = unsigned(area.width()), h = unsigned(area.height());
    window_ = XCreateWindow(dpy, root, area.tl.x, area.tl.y, w, h, 0, depth_, InputOutput, visual,
                            mask, &attrs);
    picture_ = XCreatePixmap(dpy, window_, w, h, unsigned(depth_));
    mask_ = XCreatePixmap(dpy, window_, w, h, 1);
    pictureGc_ = XCreateGC(dpy, picture_, 0, nullptr);
    maskGc_ = XCreateGC(dpy, mask_, 0, nullptr);
    // A copy from a pixmap is never short of source pixels: no NoExpose
    // event after each one, which would wake the loop once more a frame.
    XGCValues copyValues{};
    copyValues.graphics_exposures = False;
    copyGc_ = XCreateGC(dpy, window_, GCGraphicsExposures, &copyValues);
    XSetForeground(dpy, pictureGc_, 0);
    XFillRectangle(dpy, picture_, pictureGc_, 0, 0, w, h);
    XSetForeground(dpy, maskGc_, 0);
    XFillRectangle(dpy, mask_, maskGc_, 0, 0, w, h);
    // The picture is copied in on every change and exposure: a window's
    // background pixmap need not follow later drawing into it.
    XSelectInput(dpy, window_, ExposureMask);
    // Clicks and keys go to whatever lies beneath.
    XShapeCombineRectangles(dpy, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XShapeCombineMask(dpy, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
    XStoreName(dpy, window_, "ktvqannotator");
  }
  ~X11Window() override {
    XFreeGC(dpy_, pictureGc_);
    XFreeGC(dpy_, maskGc_);
    XFreeGC(dpy_, copyGc_);
    XFreePixmap(dpy_, picture_);
    XFreePixmap(dpy_, mask_);
    XDestroyWindow(dpy_, window_);
    XFlush(dpy_);
  }

  void setVisible(bool on) override {
    if (on)
      XMapRaised(dpy_, window_);
    else
      XUnmapWindow(dpy_, window_);
    XFlush(dpy_);
  }

  // An X event: an exposure of this window gets its picture again.
  void handle(const void* event) override {
    const auto* e = static_cast<const XEvent*>(event);
    if (e->type != Expose || e->xexpose.window != window_) return;
    XCopyArea(dpy_, picture_, window_, copyGc_, e->xexpose.x, e->xexpose.y,
              unsigned(e->xexpose.width), unsigned(e->xexpose.height), e->xexpose.x, e->xexpose.y);
  }

  // Draws what lies in `rect` (desktop coordinates) afresh, straight from
  // the records: the calls made to the X server.
  unsigned long redraw(const rfb::Rect& rect, annotation::AnnotatorBase& from) {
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
    calls_ = 2;
    from.forEachDrawn(rect, *this);
    XShapeCombineMask(dpy_, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
    XCopyArea(dpy_, picture_, window_, copyGc_, clip.x, clip.y, clip.width, clip.height, clip.x,
              clip.y);
    XFlush(dpy_);
    return calls_;
  }

  Window id() const noexcept { return window_; }

 private:
  void record(const annotation::Record& r) override {
    if (r->shapeType() != annotation::kShapeLineSequence) return;
    const auto* seq = static_cast<const annotation::LineSequenceData*>(r->shape().get());
    draw(seq->points(), seq->width(), r->colour());
  }
  void polyline(const annotation::Record&, uint32_t, const std::vector<rfb::Point>& points,
                int32_t width, uint32_t colour) override {
    draw(points, width, colour);
  }
  void draw(const std::vector<rfb::Point>& from, int32_t width, uint32_t colour) {
    if (from.size() < 2) return;
    std::vector<XPoint>& points = points_;
    points.resize(from.size());
    const int x = area.tl.x, y = area.tl.y;
    for (size_t i = 0; i < from.size(); i++)
      points[i] = XPoint{short(from[i].x - x), short(from[i].y - y)};
    // The lines of a fade batch share their colour.
    if (colour != lastColour_) {
      lastColour_ = colour;
      lastPixel_ = premultipliedPixel(colour, depth_);
    }
    XSetLineAttributes(dpy_, pictureGc_, unsigned(width), LineSolid, CapRound, JoinRound);
    XSetLineAttributes(dpy_, maskGc_, unsigned(width), LineSolid, CapRound, JoinRound);
    XSetForeground(dpy_, pictureGc_, lastPixel_);
    XDrawLines(dpy_, picture_, pictureGc_, points.data(), int(points.size()), CoordModeOrigin);
    XDrawLines(dpy_, mask_, maskGc_, points.data(), int(points.size()), CoordModeOrigin);
    calls_ += 2;
  }

  Display* dpy_;
  int depth_ = 24;
  Window window_ = 0;
  Pixmap picture_ = 0;
  Pixmap mask_ = 0;
  GC pictureGc_ = nullptr;
  GC maskGc_ = nullptr;
  GC copyGc_ = nullptr;
  // Kept between redraws, which happen every step of a fade.
  std::vector<XPoint> points_;
  uint32_t lastColour_ = 0;
  unsigned long lastPixel_ = 0;
  unsigned long calls_ = 0;
};

X11Annotator::X11Annotator(io::MsgIpc* channel, const char* display)
    : AnnotatorBase(channel), dpy_(XOpenDisplay(display)) {
  if (!dpy_) throw plat::ExceptionFmt("Unable to open display %s", display ? display : "");
  int event = 0, error = 0;
  if (!XShapeQueryExtension(dpy_, &event, &error)) {
    XCloseDisplay(dpy_);
    throw plat::Exception("The X server has no SHAPE extension");
  }
  XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
  events_.fd = ConnectionNumber(dpy_);
  events_.ownsFd = false;
  events_.owner = this;
  if ((fdManager_ = io::FdManager::current())) {
    fdManager_->registerHandler(&events_, true);
    fdManager_->setInterest(&events_, true, false, false, false, false);
  }
}

X11Annotator::~X11Annotator() {
  if (fdManager_) fdManager_->registerHandler(&events_, false);
  // The windows go before the display they live on.
  dropWindows();
  XCloseDisplay(dpy_);
}

void X11Annotator::Events::readable() {
  owner->handleEvents();
}

void X11Annotator::handleEvents() {
  bool handled = false;
  while (XPending(dpy_)) {
    handled = true;
    XEvent e;
    XNextEvent(dpy_, &e);
    if (e.type == MapNotify || e.type == ConfigureNotify) {
      // Another window came up or moved in the stacking order: the overlay
      // goes back on top (its own raises are not followed).
      Window changed = e.type == MapNotify ? e.xmap.window : e.xconfigure.window;
      std::vector<unsigned long> ours = windowIds();
      if (std::find(ours.begin(), ours.end(), changed) == ours.end())
        for (const annotation::WindowPtr& w : windows())
          if (w->visible) XRaiseWindow(dpy_, static_cast<X11Window&>(*w).id());
      continue;
    }
    forEachWindow(&e);
  }
  // XPending sent what was queued before it: only what the events asked for
  // is left to send (a flush reads the connection once more, every redraw).
  if (handled) XFlush(dpy_);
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
  drawCalls_ += static_cast<X11Window&>(*window).redraw(rect, *this);
  // Events Xlib read meanwhile would not wake the loop.
  handleEvents();
}

}  // namespace annotator
