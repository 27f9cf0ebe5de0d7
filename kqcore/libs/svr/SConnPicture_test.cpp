// What a viewer's picture holds besides the desktop: the cursor (its shape
// for viewers that draw it, drawn into the picture for the others), the
// frame after a desktop resize, and black for viewers that may not look.
#include <gtest/gtest.h>

#include <cstring>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "tools/refviewer/Encodings.h"

namespace svr::test {
namespace {

namespace enc = refviewer::encoding;

constexpr uint32_t kGrey = 0x808080;

// A 4 x 4 opaque cursor of one colour with its hotspot at (1, 1).
std::unique_ptr<rfb::CursorWithMask> squareCursor(const rfb::PixelFormat& pf,
                                                  uint32_t colour = kGrey) {
  auto c = std::make_unique<rfb::CursorWithMask>(pf, nullptr, rfb::Rect(-1, -1, 3, 3));
  c->image().fillRect(c->getRect(), colour);
  std::memset(c->mask(), 0xF0, size_t(c->maskBytes()));
  return c;
}

// Pixels that differ from the pattern of frame 0 with the grey cursor drawn
// at `at` (or not drawn when null).
int wrongPixels(const refviewer::Viewer& v, const rfb::Point* at) {
  const refviewer::Framebuffer& fb = v.framebuffer();
  int bad = 0;
  for (int y = 0; y < fb.height(); y++)
    for (int x = 0; x < fb.width(); x++) {
      bool underCursor = at && x >= at->x - 1 && x < at->x + 3 && y >= at->y - 1 && y < at->y + 3;
      uint32_t want = underCursor ? kGrey : patternColour(x, y, 0);
      if ((fb.at(x, y) & 0xFFFFFF) != want) bad++;
    }
  return bad;
}

TEST_F(ServerTest, CursorShapeOrRenderedCursor) {
  auto cursor = squareCursor(desktop.pb.getPF());
  server->setCursor(cursor.get());
  rfb::Point at(10, 6);
  server->setCursorPos(at);
  struct Case {
    const char* name;
    std::vector<int> encodings;
    bool pointerAtCursor;  // the viewer's own pointer is where the cursor is
    bool shape, rendered;
  } cases[] = {
      {"without cursor encodings", {enc::kRaw}, false, false, true},
      {"drawing its own, pointer there", {enc::kRaw, enc::kCursor}, true, true, false},
      {"drawing its own, moved locally", {enc::kRaw, enc::kCursor}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = connected();
    EXPECT_EQ(step([&] {
                v->setEncodings(c.encodings);
                if (c.pointerAtCursor) v->pointerEvent(at.x, at.y, 0);
                v->requestUpdate(false);
                v->readUntilUpdateEnd();
              }),
              "");
    if (c.shape) {
      EXPECT_EQ(v->cursor().encoding, enc::kCursor);
      EXPECT_EQ(v->cursor().hotX, 1);
      EXPECT_EQ(v->cursor().hotY, 1);
      ASSERT_EQ(v->cursor().image.width(), 4);
      EXPECT_EQ(v->cursor().image.at(3, 3), 0xFF000000u | kGrey);
    } else {
      EXPECT_EQ(v->cursor().encoding, 0);
    }
    EXPECT_EQ(wrongPixels(*v, c.rendered ? &at : nullptr), 0);
    if (!c.shape) {
      // The cursor moves: the old place gets the desktop back, the new one
      // the cursor, in one update.
      rfb::Point to(30, 12);
      EXPECT_EQ(step([&] { v->requestUpdate(true); }), "");
      server->setCursorPos(to);
      EXPECT_EQ(step([&] { v->readUntilUpdateEnd(); }), "");
      EXPECT_EQ(wrongPixels(*v, &to), 0);
      server->setCursorPos(at);
    }
    v.reset();
    settle();
  }
  server->setCursor(nullptr);
}

// A colour-mapped viewer gets the classic cursor through its colour map, as
// it gets the frame.
TEST_F(ServerTest, ColourMapViewerGetsTheCursorInItsColours) {
  auto cursor = squareCursor(desktop.pb.getPF(), 0xFF0000);
  server->setCursor(cursor.get());
  refviewer::PixelFormat mapped;
  mapped.bpp = 8;
  mapped.depth = 8;
  mapped.trueColour = false;
  auto v = connected();
  EXPECT_EQ(step([&] {
              v->setPixelFormat(mapped);
              v->setEncodings({enc::kRaw, enc::kCursor});
              v->requestUpdate(false);
              v->readUntilUpdateEnd();
            }),
            "");
  EXPECT_GT(v->colourMap().size(), 0);
  EXPECT_EQ(v->cursor().encoding, enc::kCursor);
  ASSERT_EQ(v->cursor().image.width(), 4);
  EXPECT_EQ(v->cursor().image.at(3, 3), 0xFFFF0000u);
  v.reset();
  settle();
  server->setCursor(nullptr);
}

TEST_F(ServerTest, DesktopResize) {
  os::TestLogCapture::Route route("Connections:oscap:100");
  struct Case {
    const char* name;
    refviewer::Version version;
    bool desktopSize;
  } cases[] = {
      {"4.1 with DesktopSize", {4, 1}, true},
      {"3.8 with DesktopSize", {3, 8}, true},
      {"4.1 without", {4, 1}, false},
      {"3.8 without", {3, 8}, false},
  };
  std::vector<std::unique_ptr<refviewer::Viewer>> viewers;
  for (const Case& c : cases) {
    auto v = connected(true, c.version);
    std::vector<int> encodings = {enc::kRaw};
    if (c.desktopSize) encodings.push_back(enc::kDesktopSize);
    EXPECT_EQ(step([&] {
                v->setEncodings(encodings);
                v->requestUpdate(false);
                v->readUntilUpdateEnd();
              }),
              "")
        << c.name;
    viewers.push_back(std::move(v));
  }
  rfb::ManagedPixelBuffer big(desktop.pb.getPF(), rfb::Rect(0, 0, 64, 40));
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 64; x++) big.setPixel(rfb::Point(x, y), patternColour(x, y, 0));
  server->setPixelBuffer(&big);
  for (size_t i = 0; i < viewers.size(); i++) {
    const Case& c = cases[i];
    refviewer::Viewer& v = *viewers[i];
    if (!c.desktopSize) {
      std::string closed;
      EXPECT_EQ(step([&] { closed = closedWith(v); }), "");
      // 3.x has no Close message: the socket just ends.
      // Closed without a Close message (reason code 3).
      EXPECT_EQ(closed, "<End of IO stream>") << c.name;
      continue;
    }
    EXPECT_EQ(step([&] {
                v.requestUpdate(true);
                while (v.framebuffer().width() != 64) v.readUntilUpdateEnd();
                v.requestUpdate(false);
                v.readUntilUpdateEnd();
              }),
              "")
        << c.name;
    EXPECT_EQ(v.framebuffer().height(), 40) << c.name;
    EXPECT_EQ(wrongPixels(v, nullptr), 0) << c.name;
  }
  settle();
  EXPECT_EQ(server->getClients().size(), 2u);
  EXPECT_EQ(os::TestLogCapture::instance().count(
                "([NoDesktopResize] Client does not support desktop resize)"),
            2);
  viewers.clear();
  settle();
  server->setPixelBuffer(&desktop.pb);
}

// The desktop changes size between the viewer's ServerInit and its
// SetEncodings: the viewer cannot have said yet whether it follows size
// changes, so the answer waits for its encodings (or its first request).
TEST_F(ServerTest, ResizeBeforeTheFirstSetEncodings) {
  os::TestLogCapture::Route route("Connections:oscap:100");
  rfb::ManagedPixelBuffer big(desktop.pb.getPF(), rfb::Rect(0, 0, 64, 40));
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 64; x++) big.setPixel(rfb::Point(x, y), patternColour(x, y, 0));
  struct Case {
    const char* name;
    bool setEncodings;
    bool desktopSize;
  } cases[] = {
      {"with DesktopSize", true, true},
      {"without DesktopSize", true, false},
      {"requesting without any SetEncodings", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->setPixelBuffer(&desktop.pb);
    auto v = connected();
    settle();
    server->setPixelBuffer(&big);
    settle();
    if (!c.desktopSize) {
      std::string closed;
      int before = os::TestLogCapture::instance().count(
          "([NoDesktopResize] Client does not support desktop resize)");
      EXPECT_EQ(step([&] {
                  // Either message settles it: the viewer is closed after it.
                  if (c.setEncodings)
                    v->setEncodings({enc::kRaw});
                  else
                    v->requestUpdate(false);
                  closed = closedWith(*v);
                }),
                "");
      EXPECT_EQ(closed, "<End of IO stream>");
      settle();
      EXPECT_EQ(server->getClients().size(), 0u);
      EXPECT_EQ(os::TestLogCapture::instance().count(
                    "([NoDesktopResize] Client does not support desktop resize)"),
                before + 1);
      continue;
    }
    // The first update has the new size, the next one (even incremental)
    // the whole new picture: the resize comes last in an update.
    EXPECT_EQ(step([&] {
                v->setEncodings({enc::kRaw, enc::kDesktopSize});
                v->requestUpdate(false);
                v->readUntilUpdateEnd();
              }),
              "");
    EXPECT_EQ(v->stats().updates, 1);
    ASSERT_EQ(v->framebuffer().width(), 64);
    ASSERT_EQ(v->framebuffer().height(), 40);
    EXPECT_EQ(step([&] {
                v->requestUpdate(true);
                v->readUntilUpdateEnd();
              }),
              "");
    EXPECT_EQ(wrongPixels(*v, nullptr), 0);
    v.reset();
    settle();
  }
  server->setPixelBuffer(&desktop.pb);
}

TEST_F(ServerTest, ViewerWithoutViewPermissionSeesBlack) {
  sessions.perms = "kpcq";
  auto blind = connected();
  sessions.perms = "skpcq";
  auto seeing = connected();
  for (int frame = 0; frame < 2; frame++) {
    if (frame) {
      desktop.paint(1);
      // Desktop changes are not even tracked for the blind viewer; it gets
      // what it asks for outright.
      EXPECT_EQ(step([&] { seeing->requestUpdate(true); }), "");
      rfb::UpdateInfo u;
      u.changed = rfb::Region(desktop.pb.getRect());
      server->addUpdate(u);
      EXPECT_EQ(step([&] { blind->requestUpdate(false); }), "");
    } else {
      EXPECT_EQ(step([&] {
                  blind->requestUpdate(false);
                  seeing->requestUpdate(false);
                }),
                "");
    }
    EXPECT_EQ(step([&] {
                blind->readUntilUpdateEnd();
                seeing->readUntilUpdateEnd();
              }),
              "");
    EXPECT_EQ(blind->stats().updates, frame + 1);
    const refviewer::Framebuffer& fb = blind->framebuffer();
    ASSERT_EQ(fb.width(), 48);
    ASSERT_EQ(fb.height(), 24);
    int lit = 0;
    for (int y = 0; y < fb.height(); y++)
      for (int x = 0; x < fb.width(); x++)
        if (fb.at(x, y) & 0xFFFFFF) lit++;
    EXPECT_EQ(lit, 0) << frame;
    int bad = 0;
    for (int y = 0; y < 24; y++)
      for (int x = 0; x < 48; x++)
        if ((seeing->framebuffer().at(x, y) & 0xFFFFFF) != patternColour(x, y, frame)) bad++;
    EXPECT_EQ(bad, 0) << frame;
  }
}

}  // namespace
}  // namespace svr::test
