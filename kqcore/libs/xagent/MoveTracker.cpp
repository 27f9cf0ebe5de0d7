/*
 * Follows the root's children through X structure events, holds at most one window move at a time,
 * and finds out by pixels how much of it can be sent as a copy. handleEvent keeps the window map
 * and the pending move current. prepare then saves the source pixels before the framebuffer is
 * refreshed, and verify compares them with the new ones. The two calls form a pair on a
 * framebuffer of unchanged size and format, since verify relies on dest_, source_ and kept_ as
 * prepare left them.
 */
#include "kqcore/libs/xagent/MoveTracker.h"

#include <algorithm>
#include <cstring>

#include "kqcore/libs/xagent/XFrameBuffer.h"

namespace xagent {

namespace {

// X places a window by the outer corner of its border but gives its size without the border, so
// the border counts twice: x 10, width 100 and border 2 span 10 to 114.
rfb::Rect outerRect(int x, int y, int w, int h, int border) {
  return rfb::Rect(x, y, x + w + 2 * border, y + h + 2 * border);
}

}  // namespace

MoveTracker::MoveTracker(Display* dpy, Window root) : root_(root) {
  Window rootRet, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, root, &rootRet, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; i++) {
    XWindowAttributes wa;
    // A child can be destroyed between the two requests; it is then left out.
    if (!XGetWindowAttributes(dpy, children[i], &wa)) continue;
    windows_[children[i]] = {outerRect(wa.x, wa.y, wa.width, wa.height, wa.border_width),
                             wa.map_state == IsViewable};
  }
  if (children) XFree(children);
}

bool MoveTracker::handleEvent(const XEvent& ev, bool record) {
  switch (ev.type) {
    case CreateNotify:
      if (ev.xcreatewindow.parent != root_) return false;
      windows_[ev.xcreatewindow.window] = {
          outerRect(ev.xcreatewindow.x, ev.xcreatewindow.y, ev.xcreatewindow.width,
                    ev.xcreatewindow.height, ev.xcreatewindow.border_width),
          false};
      return true;
    case ConfigureNotify: {
      const XConfigureEvent& ce = ev.xconfigure;
      // Events selected on a window itself carry that window in event, so they are not taken here.
      // The root's own change is reported as not handled.
      if (ce.event != root_ || ce.window == root_) return false;
      configured(ce.window, outerRect(ce.x, ce.y, ce.width, ce.height, ce.border_width), record);
      return true;
    }
    case MapNotify:
    case UnmapNotify: {
      Window w = ev.type == MapNotify ? ev.xmap.window : ev.xunmap.window;
      if ((ev.type == MapNotify ? ev.xmap.event : ev.xunmap.event) != root_) return false;
      auto it = windows_.find(w);
      if (it != windows_.end()) it->second.viewable = ev.type == MapNotify;
      if (w == moving_) moving_ = 0;
      return true;
    }
    case DestroyNotify:
      if (ev.xdestroywindow.event != root_) return false;
      windows_.erase(ev.xdestroywindow.window);
      if (ev.xdestroywindow.window == moving_) moving_ = 0;
      return true;
    case ReparentNotify:
      if (ev.xreparent.event != root_) return false;
      // A window that leaves the root is no longer ours to follow; one that
      // arrives is learnt at its next configuration.
      windows_.erase(ev.xreparent.window);
      if (ev.xreparent.window == moving_) moving_ = 0;
      return true;
    default:
      return false;
  }
}

void MoveTracker::configured(Window w, const rfb::Rect& rect, bool record) {
  auto it = windows_.find(w);
  if (it == windows_.end()) {
    // Without an earlier position there is no move to record, and the window counts as not
    // viewable until a MapNotify.
    windows_[w] = {rect, false};
    return;
  }
  Geometry& g = it->second;
  bool moved =
      g.rect.tl != rect.tl && g.rect.width() == rect.width() && g.rect.height() == rect.height();
  if (w == moving_) {
    // Dragged on: the copy still comes from where it was at the last update.
    if (g.rect.width() == rect.width() && g.rect.height() == rect.height())
      to_ = rect;
    else
      moving_ = 0;
  } else if (record && moved && g.viewable && !moving_) {
    // One move is held at a time; another window that moves meanwhile only gets its rectangle
    // updated below. A window dragged from x 10 to 30 and then 50 keeps from_ at 10 and ends with
    // to_ at 50, one copy by 40.
    moving_ = w;
    from_ = g.rect;
    to_ = rect;
  }
  g.rect = rect;
}

rfb::Region MoveTracker::prepare(const XFrameBuffer& fb) {
  dest_.clear();
  kept_.clear();
  // A window dragged back to its start needs no copy; the move stays recorded until verify.
  if (!moving_ || from_.tl == to_.tl) return dest_;
  rfb::Point delta(to_.tl.x - from_.tl.x, to_.tl.y - from_.tl.y);
  // Windows are placed on the screen; the framebuffer may be a part of it.
  rfb::Rect from = fb.fromScreen(from_), to = fb.fromScreen(to_);
  rfb::Rect captured = fb.rect();
  // Source and destination must both lie in the framebuffer. A 200 wide window going from x -50 to
  // 100 has source columns 0 to 150, which land on 150 to 300; columns 100 to 150 have no source
  // pixels.
  rfb::Rect dest = to.intersect(captured).intersect(from.intersect(captured).translate(delta));
  if (dest.isEmpty()) return dest_;
  source_ = dest.translate(rfb::Point(-delta.x, -delta.y));
  int bytesPP = fb.pixelFormat().bpp / 8;
  size_t rowBytes = size_t(source_.width()) * bytesPP;
  kept_.resize(rowBytes * size_t(source_.height()));
  for (int y = 0; y < source_.height(); y++)
    std::memcpy(kept_.data() + size_t(y) * rowBytes,
                fb.data() + (size_t(source_.tl.y + y) * fb.stride() + source_.tl.x) * bytesPP,
                rowBytes);
  dest_ = rfb::Region(dest);
  return dest_;
}

rfb::Region MoveTracker::verify(const XFrameBuffer& fb, rfb::Point* delta) {
  rfb::Region copied;
  *delta = rfb::Point(0, 0);
  // The move is dropped here too, or the next update would start from an outdated from_.
  if (dest_.isEmpty()) {
    moving_ = 0;
    return copied;
  }
  rfb::Rect dest = dest_.getBoundingRect();
  *delta = rfb::Point(dest.tl.x - source_.tl.x, dest.tl.y - source_.tl.y);
  int bytesPP = fb.pixelFormat().bpp / 8;
  size_t keptRow = size_t(source_.width()) * bytesPP;
  // Edge tiles are smaller: a 100 by 40 area has columns of 32, 32, 32 and 4 and rows of 32 and 8.
  for (int ty = 0; ty < dest.height(); ty += kTile) {
    int th = std::min(kTile, dest.height() - ty);
    for (int tx = 0; tx < dest.width(); tx += kTile) {
      int tw = std::min(kTile, dest.width() - tx);
      bool same = true;
      for (int y = ty; same && y < ty + th; y++) {
        const uint8_t* now =
            fb.data() + (size_t(dest.tl.y + y) * fb.stride() + dest.tl.x + tx) * bytesPP;
        const uint8_t* then = kept_.data() + size_t(y) * keptRow + size_t(tx) * bytesPP;
        same = std::memcmp(now, then, size_t(tw) * bytesPP) == 0;
      }
      if (same)
        copied.unionWith(
            rfb::Rect(dest.tl.x + tx, dest.tl.y + ty, dest.tl.x + tx + tw, dest.tl.y + ty + th));
    }
  }
  if (copied.isEmpty()) *delta = rfb::Point(0, 0);
  dest_.clear();
  kept_.clear();
  moving_ = 0;
  return copied;
}

}  // namespace xagent
