// Window moves as copies. The agent follows the geometry of the root's
// children; when one viewable window keeps its size and changes position
// between two updates, its new area may be sent as a copy of its old one.
// Nothing is taken on trust: before the grab the old pixels of the source
// are kept, and after it only the tiles whose new pixels equal them count
// as copied, so a window that redrew while moving, a window above it or a
// source partly off the screen only make more changed pixels.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <vector>

#include "kqcore/base/rfb/Region.h"

namespace xagent {

class XFrameBuffer;

class MoveTracker {
 public:
  // Edge of the tiles that are checked one by one.
  static constexpr int kTile = 32;

  // Reads the root's current children.
  MoveTracker(Display* dpy, Window root);

  // Follows structure events of the root's children; a move is recorded
  // only while `record` is set. True when the event was one of those.
  bool handleEvent(const XEvent& ev, bool record);
  // Forgets a recorded move (the framebuffer was replaced or not kept).
  void reset() { moving_ = 0; }
  // Whether a move is recorded.
  bool moving() const { return moving_ != 0; }

  // Where the recorded move may have copied pixels, on the framebuffer;
  // keeps the framebuffer's pixels of the source. Call before the grab.
  rfb::Region prepare(const XFrameBuffer& fb);
  // After the grab: the part of the prepared area whose pixels equal the
  // kept source, and the copy delta. Forgets the move.
  rfb::Region verify(const XFrameBuffer& fb, rfb::Point* delta);

 private:
  struct Geometry {
    rfb::Rect rect;
    bool viewable = false;
  };
  void configured(Window w, const rfb::Rect& rect, bool record);

  Window root_;
  std::map<Window, Geometry> windows_;
  // The window that moved since the last update, where it was then and
  // where it is now.
  Window moving_ = 0;
  rfb::Rect from_, to_;
  // What prepare kept.
  rfb::Region dest_;
  rfb::Rect source_;
  std::vector<uint8_t> kept_;
};

}  // namespace xagent
