/*
 * Copies the pixels of an X root window, or of one area of it, into a shared segment laid out as
 * an XImage. The constructor settles the area and pixel format and picks MIT-SHM or plain
 * GetImage; the destructor detaches from the X server before the segments go. grab turns a region
 * into a few row bands and hands each to grabRect, which chooses between GetImage into place,
 * full-width rows read straight into the segment, and a copy through a smaller staging segment.
 */
#include "kqcore/libs/xagent/XFrameBuffer.h"

#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace xagent {

static plat::LogSrc vlog("XFrameBuffer");

namespace {

// Counts the zero bits below the lowest set bit: 0xFF0000 gives 16, and shifting the mask down by
// 16 leaves the channel's maximum, 255. A zero mask gives 0 instead of looping for ever.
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
// Xlib's default handler ends the process on a protocol error; this one just records it. Handlers
// are process-wide, so createShmImage installs it for the attach alone.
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
  // An area wholly off the screen leaves nothing after the intersection, so the whole screen is
  // taken instead.
  if (area_.isEmpty()) area_ = screen_;
  width_ = area_.width();
  height_ = area_.height();

  // Stays 0 when no pixmap format has the root's depth, and the check below then rejects it.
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

  visual_ = visual;
  depth_ = depth;
  int major, minor;
  Bool pixmaps;
  if (useShm && XShmQueryVersion(dpy, &major, &minor, &pixmaps)) {
    std::unique_ptr<plat::SharedMemSysV> sysv;
    image_ = createShmImage(width_, height_, &shmInfo_, &sysv);
    if (image_) {
      mem_ = std::move(sysv);
      attached_ = shm_ = true;
    } else {
      vlog.info("XShmAttach failed, capturing without MIT-SHM");
    }
  }
  if (!shm_) {
    int pad = bpp;
    // Given no data and a row length of 0, Xlib works out bytes_per_line itself; the segment is
    // sized from that and hooked in afterwards.
    image_ = XCreateImage(dpy, visual, depth, ZPixmap, 0, nullptr, width_, height_, pad, 0);
    if (!image_) throw plat::Exception("XCreateImage failed");
    mem_ = std::make_unique<plat::SharedMemPosix>(uint32_t(image_->bytes_per_line) *
                                                  uint32_t(height_));
    image_->data = reinterpret_cast<char*>(mem_->data());
  }
  // Row padding is included: 7680 bytes at 32 bits per pixel make a stride of 1920 pixels.
  stride_ = image_->bytes_per_line / (bpp / 8);
  vlog.debug("%dx%d at %d,%d depth %d %d bpp, %s", width_, height_, area_.tl.x, area_.tl.y, depth,
             bpp, shm_ ? "MIT-SHM" : "GetImage");
}

XFrameBuffer::~XFrameBuffer() {
  if (staging_) XShmDetach(dpy_, &stagingInfo_);
  if (attached_) XShmDetach(dpy_, &shmInfo_);
  // Waits until the server has handled the detaches, before the member destructors release the
  // memory.
  if (staging_ || attached_) XSync(dpy_, False);
  // The pixels belong to the segments.
  for (XImage* image : {image_, staging_}) {
    if (!image) continue;
    // XDestroyImage would otherwise pass the pointer of a plain XCreateImage image to free().
    image->data = nullptr;
    XDestroyImage(image);
  }
}

// Xlib keeps the info pointer in the image and derives each read's offset from info->shmaddr, so
// info must outlive the image. On failure mem stays untouched, which lets the constructor fall
// back to GetImage.
XImage* XFrameBuffer::createShmImage(int w, int h, XShmSegmentInfo* info,
                                     std::unique_ptr<plat::SharedMemSysV>* mem) {
  XImage* image =
      XShmCreateImage(dpy_, visual_, depth_, ZPixmap, nullptr, info, unsigned(w), unsigned(h));
  if (!image) return nullptr;
  auto sysv = std::make_unique<plat::SharedMemSysV>(uint32_t(image->bytes_per_line) * uint32_t(h));
  info->shmid = sysv->id();
  info->shmaddr = image->data = reinterpret_cast<char*>(sysv->data());
  info->readOnly = False;
  // Errors of earlier requests go to the previous handler here, so they are not mistaken for a
  // failed attach.
  XSync(dpy_, False);
  shmAttachFailed = false;
  XErrorHandler old = XSetErrorHandler(shmErrorHandler);
  XShmAttach(dpy_, info);
  // An attach error arrives during this round trip, while the private handler is still set.
  XSync(dpy_, False);
  XSetErrorHandler(old);
  if (shmAttachFailed) {
    image->data = nullptr;
    XDestroyImage(image);
    return nullptr;
  }
  // Linux lets the server attach a segment already marked for removal;
  // marking it now means no crash can leave it behind.
  shmctl(info->shmid, IPC_RMID, nullptr);
  *mem = std::move(sysv);
  return image;
}

void XFrameBuffer::grabRect(const rfb::Rect& r) {
  if (!shm_) {
    XGetSubImage(dpy_, root_, area_.tl.x + r.tl.x, area_.tl.y + r.tl.y, unsigned(r.width()),
                 unsigned(r.height()), AllPlanes, ZPixmap, image_, r.tl.x, r.tl.y);
    return;
  }
  // In a framebuffer 1280 wide, 640 columns still go through staging and 641 are read as whole
  // rows.
  if (r.width() * 2 > width_) {
    grabRows(r.tl.y, r.height());
    return;
  }
  if (!staging_ && !stagingFailed_) {
    int bytesPP = pf_.bpp / 8;
    // As many rows of half the width as the staging size holds.
    int w = std::max(width_ / 2, 1);
    // At 1280 pixels wide and 32 bits, a staging row is 640 * 4 = 2560 bytes, so 1 MiB holds 409
    // rows, or fewer if the framebuffer is lower.
    int h = int(std::min<uint32_t>(kStagingBytes / uint32_t(w * bytesPP), uint32_t(height_)));
    try {
      // An exception leaves staging_ null just as a refused attach does; either way stagingFailed_
      // stops further attempts.
      staging_ = createShmImage(w, std::max(h, 1), &stagingInfo_, &stagingMem_);
    } catch (plat::Exception& e) {
      vlog.info("No staging segment: %s", e.str());
    }
    // Without one, narrow changes are read as full-width rows.
    stagingFailed_ = !staging_;
  }
  if (!staging_) {
    grabRows(r.tl.y, r.height());
    return;
  }
  grabStaged(r);
}

void XFrameBuffer::grabStaged(const rfb::Rect& r) {
  int bytesPP = pf_.bpp / 8;
  // The X server pads each row of a reply as the image says.
  int pad = std::max(staging_->bitmap_pad, 8);
  // Rounds up to whole pad units: 33 pixels of 16 bits are 528 bits, which a pad of 32 makes 544,
  // or 68 bytes.
  int rowBytes = (r.width() * pf_.bpp + pad - 1) / pad * pad / 8;
  int rows = std::max(1, int(stagingMem_->size() / uint32_t(rowBytes)));
  // Tall rectangles take several reads through the same segment: with room for 436 rows, 790 rows
  // are read as 436 and 354. Each read is complete before its rows are copied, so the next may
  // overwrite them.
  for (int y = r.tl.y; y < r.br.y; y += rows) {
    int h = std::min(rows, r.br.y - y);
    // A shallow copy of the header, so the size of this read does not alter staging_ itself.
    XImage part = *staging_;
    part.width = r.width();
    part.height = h;
    part.bytes_per_line = rowBytes;
    XShmGetImage(dpy_, root_, &part, area_.tl.x + r.tl.x, area_.tl.y + y, AllPlanes);
    const char* src = staging_->data;
    char* dst = image_->data + size_t(y) * image_->bytes_per_line + size_t(r.tl.x) * bytesPP;
    // Copies the pixels without the reply's padding, which would overwrite columns to the right of
    // the rectangle.
    for (int i = 0; i < h; i++, src += rowBytes, dst += image_->bytes_per_line)
      std::memcpy(dst, src, size_t(r.width()) * bytesPP);
  }
}

void XFrameBuffer::grabRows(int y, int h) {
  // The copy shares the segment info, and its moved data pointer makes the server write at row y.
  // Full width keeps the reply's row length equal to the framebuffer's, so nothing needs copying.
  XImage strip = *image_;
  strip.height = h;
  strip.data = image_->data + size_t(y) * image_->bytes_per_line;
  XShmGetImage(dpy_, root_, &strip, area_.tl.x, area_.tl.y + y, AllPlanes);
}

// The inner max keeps the upper bound from falling below 0, which std::clamp requires. At width
// 1280, x = 1280 becomes 1279.
rfb::Point XFrameBuffer::clamp(const rfb::Point& p) const {
  return rfb::Point(std::clamp(p.x, 0, std::max(width_ - 1, 0)),
                    std::clamp(p.y, 0, std::max(height_ - 1, 0)));
}

void XFrameBuffer::grab(const rfb::Region& region, int maxGrabs) {
  rfb::Region clipped = region.intersected(rect());
  if (clipped.isEmpty()) return;
  // Row bands of the region with the columns they span, nearest ones
  // merged until few enough remain.
  std::vector<rfb::Rect> bands;
  const auto* boxes = clipped.boxes();
  for (int64_t i = 0; i < clipped.numRects(); i++) {
    const rfb::Rect box(boxes[i]);
    // Compares with the last band alone, so it relies on boxes coming from top to bottom. Touching
    // rows join too: 0-10 and 10-20 become one band, 0-10 and 12-20 stay two.
    if (!bands.empty() && box.tl.y <= bands.back().br.y)
      bands.back() = bands.back().unionBoundary(box);
    else
      bands.push_back(box);
  }
  // With a limit of 0 the loop below would go on at one band, where there is no pair left to
  // merge.
  maxGrabs = std::max(maxGrabs, 1);
  // For bands 0-10, 14-20 and 50-60 and a limit of 2, the gaps are 4 and 30, so the first two
  // become 0-20. On a tie the upper pair is merged.
  while (int(bands.size()) > maxGrabs) {
    size_t best = 0;
    int bestGap = INT32_MAX;
    for (size_t i = 0; i + 1 < bands.size(); i++) {
      int gap = bands[i + 1].tl.y - bands[i].br.y;
      if (gap < bestGap) {
        bestGap = gap;
        best = i;
      }
    }
    bands[best] = bands[best].unionBoundary(bands[best + 1]);
    bands.erase(bands.begin() + long(best) + 1);
  }
  for (const rfb::Rect& band : bands) grabRect(band);
}

}  // namespace xagent
