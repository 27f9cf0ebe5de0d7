#include "kqcore/libs/xagent/XFrameBuffer.h"

#include <sys/shm.h>

#include <algorithm>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace xagent {

static plat::LogSrc vlog("XFrameBuffer");

namespace {

int bitShift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    s++;
  }
  return s;
}

// Errors of XShmAttach arrive asynchronously: a private handler catches them
// around the attach.
bool shmAttachFailed = false;
int shmErrorHandler(Display*, XErrorEvent*) {
  shmAttachFailed = true;
  return 0;
}

}  // namespace

XFrameBuffer::XFrameBuffer(Display* dpy, bool useShm, const rfb::Rect& area)
    : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
  int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  int depth = DefaultDepth(dpy, screen);
  XWindowAttributes wa;
  XGetWindowAttributes(dpy, root_, &wa);
  screen_ = rfb::Rect(0, 0, wa.width, wa.height);
  // The screen may have shrunk since the area was chosen.
  area_ = area.isEmpty() ? screen_ : area.intersect(screen_);
  if (area_.isEmpty()) area_ = screen_;
  width_ = area_.width();
  height_ = area_.height();

  int bpp = 0;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count);
  for (int i = 0; i < count; i++)
    if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
  if (formats) XFree(formats);
  if (visual->c_class != TrueColor || (bpp != 16 && bpp != 32))
    throw plat::ExceptionFmt("Unsupported visual (class %d, %d bpp)", visual->c_class, bpp);
  pf_ = rfb::PixelFormat(bpp, depth, ImageByteOrder(dpy) == MSBFirst, true,
                         int(visual->red_mask >> bitShift(visual->red_mask)),
                         int(visual->green_mask >> bitShift(visual->green_mask)),
                         int(visual->blue_mask >> bitShift(visual->blue_mask)),
                         bitShift(visual->red_mask), bitShift(visual->green_mask),
                         bitShift(visual->blue_mask));

  int major, minor;
  Bool pixmaps;
  if (useShm && XShmQueryVersion(dpy, &major, &minor, &pixmaps)) {
    image_ = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &shmInfo_, width_, height_);
    if (image_) {
      auto sysv = std::make_unique<plat::SharedMemSysV>(uint32_t(image_->bytes_per_line) *
                                                        uint32_t(height_));
      shmInfo_.shmid = sysv->id();
      shmInfo_.shmaddr = image_->data = reinterpret_cast<char*>(sysv->data());
      shmInfo_.readOnly = False;
      mem_ = std::move(sysv);
      XSync(dpy, False);
      shmAttachFailed = false;
      XErrorHandler old = XSetErrorHandler(shmErrorHandler);
      XShmAttach(dpy, &shmInfo_);
      XSync(dpy, False);
      XSetErrorHandler(old);
      if (!shmAttachFailed) {
        attached_ = shm_ = true;
        // Linux lets the server attach a segment already marked for
        // removal; marking it now means no crash can leave it behind.
        shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
      } else {
        vlog.info("XShmAttach failed, capturing without MIT-SHM");
        image_->data = nullptr;
        XDestroyImage(image_);
        image_ = nullptr;
        mem_.reset();
      }
    }
  }
  if (!shm_) {
    int pad = bpp;
    image_ = XCreateImage(dpy, visual, depth, ZPixmap, 0, nullptr, width_, height_, pad, 0);
    if (!image_) throw plat::Exception("XCreateImage failed");
    mem_ = std::make_unique<plat::SharedMemPosix>(uint32_t(image_->bytes_per_line) *
                                                  uint32_t(height_));
    image_->data = reinterpret_cast<char*>(mem_->data());
  }
  stride_ = image_->bytes_per_line / (bpp / 8);
  vlog.debug("%dx%d at %d,%d depth %d %d bpp, %s", width_, height_, area_.tl.x, area_.tl.y, depth,
             bpp, shm_ ? "MIT-SHM" : "GetImage");
}

XFrameBuffer::~XFrameBuffer() {
  if (attached_) {
    XShmDetach(dpy_, &shmInfo_);
    XSync(dpy_, False);
  }
  if (image_) {
    // The pixels belong to the segment.
    image_->data = nullptr;
    XDestroyImage(image_);
  }
}

void XFrameBuffer::grabRows(int y, int h) {
  if (shm_) {
    XImage strip = *image_;
    strip.height = h;
    strip.data = image_->data + size_t(y) * image_->bytes_per_line;
    XShmGetImage(dpy_, root_, &strip, area_.tl.x, area_.tl.y + y, AllPlanes);
  } else {
    XGetSubImage(dpy_, root_, area_.tl.x, area_.tl.y + y, unsigned(width_), unsigned(h), AllPlanes,
                 ZPixmap, image_, 0, y);
  }
}

rfb::Point XFrameBuffer::clamp(const rfb::Point& p) const {
  return rfb::Point(std::clamp(p.x, 0, std::max(width_ - 1, 0)),
                    std::clamp(p.y, 0, std::max(height_ - 1, 0)));
}

void XFrameBuffer::grab(const rfb::Region& region, int maxGrabs) {
  rfb::Region clipped = region.intersected(rect());
  if (clipped.isEmpty()) return;
  // Row bands of the region, nearest ones merged until few enough remain.
  std::vector<std::pair<int, int>> bands;
  const auto* boxes = clipped.boxes();
  for (int64_t i = 0; i < clipped.numRects(); i++) {
    int y1 = boxes[i].y1, y2 = boxes[i].y2;
    if (!bands.empty() && y1 <= bands.back().second)
      bands.back().second = std::max(bands.back().second, y2);
    else
      bands.emplace_back(y1, y2);
  }
  maxGrabs = std::max(maxGrabs, 1);
  while (int(bands.size()) > maxGrabs) {
    size_t best = 0;
    int bestGap = INT32_MAX;
    for (size_t i = 0; i + 1 < bands.size(); i++) {
      int gap = bands[i + 1].first - bands[i].second;
      if (gap < bestGap) {
        bestGap = gap;
        best = i;
      }
    }
    bands[best].second = bands[best + 1].second;
    bands.erase(bands.begin() + long(best) + 1);
  }
  for (auto [y1, y2] : bands) grabRows(y1, y2 - y1);
}

}  // namespace xagent
