// What a grab reads on a private Xvfb: the region's pixels, at their place
// in the framebuffer, and nothing beside them (the rest keeps what the last
// grab read), narrow or tall, with MIT-SHM or without, of the whole screen
// or of a monitor's area.
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include "kqcore/libs/xagent/XFrameBuffer.h"
#include "kqcore/libs/xagent/XTestServer_test.h"
// clang-format on

#include <cstdlib>
#include <cstring>

namespace xagent::xframebuffer_test {
namespace {

// A colour for every screen position and frame, 0xRRGGBB.
uint32_t pattern(int x, int y, int frame) {
  return ((uint32_t(x) * 3 + uint32_t(y) * 5000 + uint32_t(frame) * 77) * 2654435761u) >> 8;
}

void paint(Display* dpy, int frame) {
  int screen = DefaultScreen(dpy);
  int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)),
                             ZPixmap, 0, nullptr, unsigned(w), unsigned(h), 32, 0);
  img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * size_t(h)));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) XPutPixel(img, x, y, pattern(x, y, frame) & 0xFFFFFF);
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XDestroyImage(img);
}

TEST(XFrameBufferTest, GrabReadsTheRegionAndNothingBesideIt) {
  test::XTestServer x;
  Display* dpy = x.display();
  if (!dpy) GTEST_SKIP() << "no Xvfb";
  const struct {
    const char* name;
    bool shm;
    rfb::Rect area;
    rfb::Region region;
    // Only the region is read: a wide one is read as full-width rows.
    bool onlyRegion;
  } cases[] = {
      {"narrow", true, {}, rfb::Region(rfb::Rect(300, 200, 364, 264)), true},
      {"odd widths in two bands",
       true,
       {},
       rfb::Region(rfb::Rect(7, 3, 40, 18)).united(rfb::Region(rfb::Rect(1000, 500, 1003, 700))),
       true},
      {"taller than the staging segment", true, {}, rfb::Region(rfb::Rect(10, 5, 610, 795)), true},
      {"wide", true, {}, rfb::Region(rfb::Rect(0, 100, 1000, 140)), false},
      {"on a monitor's area", true, rfb::Rect(200, 100, 1000, 700),
       rfb::Region(rfb::Rect(50, 60, 114, 124)), true},
      {"without MIT-SHM", false, {}, rfb::Region(rfb::Rect(300, 200, 364, 264)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paint(dpy, 0);
    XFrameBuffer fb(dpy, c.shm, c.area);
    ASSERT_EQ(fb.usesShm(), c.shm);
    ASSERT_EQ(fb.pixelFormat().bpp, 32);
    fb.grabAll();
    paint(dpy, 1);
    fb.grab(c.region, 20);
    int wrong = 0;
    for (int y = 0; y < fb.height(); y++) {
      for (int x = 0; x < fb.width(); x++) {
        bool inside = c.region.contains(rfb::Point(x, y));
        if (!inside && !c.onlyRegion) continue;
        uint32_t got;
        std::memcpy(&got, fb.data() + (size_t(y) * size_t(fb.stride()) + size_t(x)) * 4, 4);
        rfb::Point s = fb.fromScreen(rfb::Point(0, 0));
        uint32_t want = pattern(x - s.x, y - s.y, inside ? 1 : 0) & 0xFFFFFF;
        if ((got & 0xFFFFFF) != want && wrong++ < 3) ADD_FAILURE() << "at " << x << "," << y;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace xagent::xframebuffer_test
