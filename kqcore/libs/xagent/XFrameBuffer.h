// The captured screen: the root window's pixels, all of them or those of
// one area, in shared memory that the server maps. With MIT-SHM the X
// server writes straight into the very segment the server reads (System V,
// marked for removal as soon as the X server has attached, so that it goes
// with the last process using it); without it, plain GetImage fills a
// POSIX segment. A narrow change is read through a small segment of the
// agent's own and copied into place: MIT-SHM replies have no stride.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <memory>

#include "kqcore/base/plat/SharedMem.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Region.h"

namespace xagent {

class XFrameBuffer {
 public:
  // The size of the root window now, or of `area` (screen coordinates)
  // within it when that is not empty; throws plat::Exception when the
  // visual is not a true-colour one of 16 or 32 bits per pixel.
  XFrameBuffer(Display* dpy, bool useShm, const rfb::Rect& area = rfb::Rect());
  ~XFrameBuffer();
  XFrameBuffer(const XFrameBuffer&) = delete;
  XFrameBuffer& operator=(const XFrameBuffer&) = delete;

  // Regions and points are in framebuffer coordinates, whose origin is the
  // captured area's top left corner on the screen.
  // Reads the region's pixels from the screen into the segment, merging
  // its rows into at most maxGrabs bands, each read as the rectangle its
  // rows span. Each read is a round trip: the pixels are there on return.
  void grab(const rfb::Region& region, int maxGrabs);
  void grabAll() { grab(rect(), 1); }

  const rfb::PixelFormat& pixelFormat() const { return pf_; }
  rfb::Rect rect() const { return rfb::Rect(0, 0, width_, height_); }
  // The captured part of the screen, and the whole screen, as they were
  // when the framebuffer was made.
  const rfb::Rect& area() const { return area_; }
  const rfb::Rect& screen() const { return screen_; }
  // The nearest point of the framebuffer.
  rfb::Point clamp(const rfb::Point& p) const;
  // A framebuffer point on the screen, kept within the captured area.
  rfb::Point toScreen(const rfb::Point& p) const { return clamp(p).translate(area_.tl); }
  rfb::Point fromScreen(const rfb::Point& p) const {
    return p.translate(rfb::Point(-area_.tl.x, -area_.tl.y));
  }
  rfb::Rect fromScreen(const rfb::Rect& r) const {
    return r.translate(rfb::Point(-area_.tl.x, -area_.tl.y));
  }
  int width() const { return width_; }
  int height() const { return height_; }
  // In pixels.
  int stride() const { return stride_; }
  uint8_t* data() const { return mem_->data(); }
  const plat::SharedMem& mem() const { return *mem_; }
  bool usesShm() const { return shm_; }

 private:
  // Staging reads: at most this many bytes, and only for rectangles at
  // most half as wide as the framebuffer (wider ones are read as
  // full-width strips straight into the framebuffer's segment).
  static constexpr uint32_t kStagingBytes = 1 << 20;

  // An MIT-SHM image of w x h in a new System V segment the X server has
  // attached (already marked for removal); null when it refused.
  XImage* createShmImage(int w, int h, XShmSegmentInfo* info,
                         std::unique_ptr<plat::SharedMemSysV>* mem);
  void grabRect(const rfb::Rect& r);
  void grabRows(int y, int h);
  void grabStaged(const rfb::Rect& r);

  Display* dpy_;
  Window root_;
  rfb::Rect screen_, area_;
  int width_ = 0, height_ = 0, stride_ = 0;
  rfb::PixelFormat pf_;
  std::unique_ptr<plat::SharedMem> mem_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shmInfo_{};
  bool shm_ = false;
  bool attached_ = false;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  // Made at the first narrow read; null when it could not be.
  XImage* staging_ = nullptr;
  XShmSegmentInfo stagingInfo_{};
  std::unique_ptr<plat::SharedMemSysV> stagingMem_;
  bool stagingFailed_ = false;
};

}  // namespace xagent
