// What the viewers receive: the desktop pixel for pixel in their formats,
// copies as copies, nothing for an unchanged repaint, requests for areas
// that do not exist answered with nothing rather than a hang-up, scattered
// requests held in a bounded area, and nothing more for a viewer that does
// not read while the others go on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/libs/rfb/SMsgWriterV3.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "tools/refviewer/Encodings.h"

namespace svr::test {
namespace {

namespace enc = refviewer::encoding;

// Mismatching pixels between the viewer's picture and the desktop's frame.
int mismatches(const refviewer::Viewer& v, int frame) {
  const refviewer::Framebuffer& fb = v.framebuffer();
  int bad = 0;
  for (int y = 0; y < fb.height(); y++)
    for (int x = 0; x < fb.width(); x++)
      if ((fb.at(x, y) & 0xFFFFFF) != patternColour(x, y, frame)) bad++;
  return bad;
}

// Mismatching pixels between the viewer's picture and the whole desktop.
int differingFromDesktop(const refviewer::Viewer& v, rfb::ManagedPixelBuffer& desktop) {
  const rfb::Rect r = desktop.getRect();
  int bad = 0;
  for (int y = r.tl.y; y < r.br.y; y++)
    for (int x = r.tl.x; x < r.br.x; x++)
      bad += (v.framebuffer().at(x, y) & 0xFFFFFF) != desktop.getPixel(rfb::Point(x, y));
  return bad;
}

refviewer::PixelFormat trueColour(int bpp, int depth, int rm, int gm, int bm, int rs, int gs,
                                  int bs) {
  refviewer::PixelFormat pf;
  pf.bpp = bpp;
  pf.depth = depth;
  pf.redMax = rm;
  pf.greenMax = gm;
  pf.blueMax = bm;
  pf.redShift = rs;
  pf.greenShift = gs;
  pf.blueShift = bs;
  return pf;
}

// CopyRect and Raw, a full picture, then the next update asked for.
void firstPictureThenAsk(refviewer::Viewer& v) {
  v.setEncodings({enc::kCopyRect, enc::kRaw});
  v.requestUpdate(false);
  v.readUntilUpdateEnd();
  v.requestUpdate(true);
}

// Raw only, and the whole picture.
void rawPicture(refviewer::Viewer& v) {
  v.setEncodings({enc::kRaw});
  v.requestUpdate(false);
  v.readUntilUpdateEnd();
}

TEST_F(ServerTest, ViewersReceiveTheDesktopInTheirFormats) {
  struct Case {
    const char* name;
    refviewer::PixelFormat pf;
    int encoding;
  } cases[] = {
      {"32 bpp", trueColour(32, 24, 255, 255, 255, 16, 8, 0), enc::kRaw},
      {"32 bpp hextile", trueColour(32, 24, 255, 255, 255, 0, 8, 16), enc::kHextile},
      {"16 bpp", trueColour(16, 16, 31, 63, 31, 11, 5, 0), enc::kRaw},
      {"8 bpp", trueColour(8, 8, 7, 7, 3, 0, 3, 6), enc::kHextile},
  };
  int frame = 0;
  for (const Case& c : cases) {
    auto v = connected();
    EXPECT_EQ(step([&] {
                v->setPixelFormat(c.pf);
                v->setEncodings({c.encoding});
                v->requestUpdate(false);
                v->readUntilUpdateEnd();
              }),
              "")
        << c.name;
    EXPECT_EQ(mismatches(*v, frame), 0) << c.name;
    // The pattern moves: the next incremental update shows the new frame.
    desktop.paint(++frame);
    std::string err = step([&] { v->requestUpdate(true); });
    ASSERT_EQ(err, "");
    rfb::UpdateInfo u;
    u.changed = rfb::Region(desktop.pb.getRect());
    server->addUpdate(u);
    EXPECT_EQ(step([&] { v->readUntilUpdateEnd(); }), "") << c.name;
    EXPECT_EQ(mismatches(*v, frame), 0) << c.name;
  }
}

// The first request and every full one wait for the desktop's changes up
// to them: what it reports before its answer is in the picture.
TEST_F(ServerTest, FullRequestsWaitUntilTheDesktopHasSynced) {
  desktop.answersSyncs = true;
  auto v = connected();
  int frame = 0;
  // The first request (an incremental one), then a full one.
  for (bool incremental : {true, false}) {
    SCOPED_TRACE(incremental ? "first request" : "full request");
    size_t asked = desktop.syncs.size();
    ASSERT_EQ(step([&] { v->requestUpdate(incremental); }), "");
    settle();
    ASSERT_EQ(desktop.syncs.size(), asked + 1);
    // Drawn before the request, reported only now.
    desktop.paint(++frame);
    rfb::UpdateInfo u;
    u.changed = rfb::Region(desktop.pb.getRect());
    server->addUpdate(u);
    server->updatesSynced(desktop.syncs.back());
    EXPECT_EQ(step([&] { v->readUntilUpdateEnd(); }), "");
    EXPECT_EQ(mismatches(*v, frame), 0);
  }
  // Incremental requests after the first ask nothing of the desktop.
  size_t asked = desktop.syncs.size();
  ASSERT_EQ(step([&] { v->requestUpdate(true); }), "");
  desktop.paint(++frame);
  rfb::UpdateInfo u;
  u.changed = rfb::Region(desktop.pb.getRect());
  server->addUpdate(u);
  EXPECT_EQ(step([&] { v->readUntilUpdateEnd(); }), "");
  EXPECT_EQ(mismatches(*v, frame), 0);
  EXPECT_EQ(desktop.syncs.size(), asked);
}

// A desktop that promises an answer and never gives one holds the viewer up
// for the bound only, and answers to syncs never asked change nothing.
TEST_F(ServerTest, UnansweredSyncHoldsTheViewerUpOnlyBriefly) {
  desktop.answersSyncs = true;
  auto v = connected();
  server->updatesSynced(1000);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(step([&] {
              v->requestUpdate(false);
              v->readUntilUpdateEnd();
            }),
            "");
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(SServerRfb::kSyncTimeoutMs / 2));
  EXPECT_EQ(mismatches(*v, 0), 0);
  EXPECT_EQ(desktop.syncs.size(), 1u);
}

TEST_F(ServerTest, CopiesArriveAsCopies) {
  auto v = connected();
  EXPECT_EQ(step([&] { firstPictureThenAsk(*v); }), "");
  // The desktop moves the top left 24 x 12 area 12 pixels to the right.
  rfb::Rect dest(12, 0, 36, 12);
  desktop.pb.copyRect(dest, rfb::Point(12, 0));
  rfb::UpdateInfo u;
  u.copied = rfb::Region(dest);
  u.copyDelta = rfb::Point(12, 0);
  server->addUpdate(u);
  EXPECT_EQ(step([&] { v->readUntilUpdateEnd(); }), "");
  EXPECT_GE(v->stats().rectsByEncoding.at(enc::kCopyRect), 1);
  EXPECT_EQ(v->stats().rectsByEncoding.at(enc::kRaw), 1);  // only the first, full update
  for (int y = 0; y < 24; y++)
    for (int x = 0; x < 48; x++) {
      uint32_t want = desktop.pb.getPixel(rfb::Point(x, y));
      ASSERT_EQ(v->framebuffer().at(x, y) & 0xFFFFFF, want) << x << "," << y;
    }
}

// After one update read, incremental ones until `done` (at most `most` in
// all); the number read.
int updatesUntil(refviewer::Viewer& v, int most, const std::function<bool()>& done) {
  int updates = 1;
  for (; updates < most && !done(); updates++) {
    v.requestUpdate(true);
    v.readUntilUpdateEnd();
  }
  return updates;
}

// A 3.x update announces its rectangles in 16 bits: one of more ends at the
// limit and the next carries the rest.
TEST_F(ServerTest, ThreeXUpdateOfMoreRectanglesThanItsCountGoesOnInTheNext) {
  ScopedParam onePixel(rfb::SMsgWriterV3::maxRectParam(), "1,1");
  desktop.pb.resize(rfb::Point(300, 240));
  desktop.paint(0);
  auto v = connected(true, {3, 8});
  int updates = 0;
  EXPECT_EQ(step([&] {
              v->setEncodings({enc::kRaw});
              v->requestUpdate(false);
              v->readUntilUpdateEnd();
              updates = updatesUntil(*v, 4, [&] { return mismatches(*v, 0) == 0; });
            }),
            "");
  EXPECT_EQ(mismatches(*v, 0), 0);
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(v->stats().rectsByEncoding.at(enc::kRaw), 300 * 240);
}

// Copies too many for a 3.x update's count arrive as pixels instead.
TEST_F(ServerTest, ThreeXCopiesBeyondTheCountArriveAsPixels) {
  desktop.pb.resize(rfb::Point(400, 340));
  desktop.paint(0);
  auto v = connected(true, {3, 8});
  EXPECT_EQ(step([&] { firstPictureThenAsk(*v); }), "");
  // Every other pixel of a checkerboard takes its left neighbour's colour,
  // which no copy overwrites: 67830 copied boxes.
  std::vector<rfb::Rect> cells;
  for (int y = 0; y < 340; y++)
    for (int x = 2 - y % 2; x < 400; x += 2) {
      cells.emplace_back(x, y, x + 1, y + 1);
      desktop.pb.setPixel(rfb::Point(x, y), desktop.pb.getPixel(rfb::Point(x - 1, y)));
    }
  rfb::UpdateInfo u;
  u.copied.addRects(int(cells.size()), cells.data());
  u.copyDelta = rfb::Point(1, 0);
  ASSERT_GT(u.copied.numRects(), 65535);
  server->addUpdate(u);
  auto wrongPixels = [&] { return differingFromDesktop(*v, desktop.pb); };
  int updates = 0;
  EXPECT_EQ(step([&] {
              v->readUntilUpdateEnd();
              updates = updatesUntil(*v, 4, [&] { return wrongPixels() == 0; });
            }),
            "");
  EXPECT_EQ(wrongPixels(), 0);
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(v->stats().rectsByEncoding.count(enc::kCopyRect), 0u);
}

// A desktop many bands of the comparison high, changed over many updates
// by stripes of its whole height (some of what is reported unchanged): each
// viewer's picture is the desktop after every update. The first viewer asks
// for the bottom rows only, so that the first band that changed is none of
// its business; one speaks 3.8. The pointer is not where any viewer's is:
// the cursor is drawn into every picture, half transparent, near the
// bottom.
TEST_F(ServerTest, BandedUpdatesShowTheWholeDesktopEveryTime) {
  const int W = 70, H = 5 * SServerRfb::kBandRows - 20;
  desktop.pb.resize(rfb::Point(W, H));
  desktop.paint(0);
  const uint32_t grey = 0x808080;
  rfb::CursorWithMask cursor(desktop.pb.getPF(), nullptr, rfb::Rect(-1, -1, 3, 3));
  cursor.image().fillRect(cursor.getRect(), grey);
  // Columns 0 and 2 of each row: bits 7 and 5.
  std::memset(cursor.mask(), 0xA0, size_t(cursor.maskBytes()));
  server->setCursor(&cursor);
  const rfb::Point at(20, H - 10);
  server->setCursorPos(at);
  const refviewer::Rect bottom{0, H - 100, W, 100}, all{0, 0, W, H};
  struct Seen {
    std::unique_ptr<refviewer::Viewer> v;
    refviewer::Rect area;
  } seen[] = {
      {connected(true, {4, 1}), bottom},
      {connected(true, {4, 1}), all},
      {connected(true, {3, 8}), all},
  };
  const std::vector<int> encodings[] = {
      {enc::kZRLE, enc::kCursor}, {enc::kRaw}, {enc::kHextile, enc::kCursor}};
  auto wrongPixels = [&](const Seen& s) {
    int bad = 0;
    for (int y = s.area.y; y < s.area.y + s.area.h; y++)
      for (int x = s.area.x; x < s.area.x + s.area.w; x++) {
        uint32_t want = desktop.pb.getPixel(rfb::Point(x, y));
        int cx = x - at.x + 1, cy = y - at.y + 1;
        if (cx >= 0 && cx < 4 && cy >= 0 && cy < 4 && cx % 2 == 0) want = grey;
        bad += (s.v->framebuffer().at(x, y) & 0xFFFFFF) != want;
      }
    return bad;
  };
  auto allAsked = [&] {
    std::vector<SConn*> conns = server->getAuthenticatedClients();
    return conns.size() == 3 &&
           std::all_of(conns.begin(), conns.end(), [](SConn* c) { return c->wantsUpdates(); });
  };
  for (size_t i = 0; i < 3; i++)
    ASSERT_EQ(step([&] {
                seen[i].v->setEncodings(encodings[i]);
                seen[i].v->requestUpdate(seen[i].area, false);
                seen[i].v->readUntilUpdateEnd();
              }),
              "");
  std::mt19937 rng(9);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 25; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(step([&] {
                for (Seen& s : seen) s.v->requestUpdate(s.area, true);
              }),
              "");
    // The requests are in before the change, as a waiting viewer's are.
    iotest::runUntil(mgr, allAsked, 10000, 1);
    int x = rnd(0, W - 2), w = rnd(1, W - x);
    desktop.pb.fillRect(rfb::Rect(x, 0, x + w, H), uint32_t(rng()) & 0xFFFFFF);
    rfb::UpdateInfo u;
    u.changed = rfb::Region(rfb::Rect(x, 0, x + w, H));
    u.changed.unionWith(rfb::Region(rfb::Rect(0, rnd(0, H - 1), W, H)));
    server->addUpdate(u);
    ASSERT_EQ(step([&] {
                for (Seen& s : seen) s.v->readUntilUpdateEnd();
              }),
              "");
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(wrongPixels(seen[i]), 0) << "viewer " << i;
  }
}

// Under MiniUpdates an update of a change many bands high stays within the
// budget: noise that does not compress takes several updates.
TEST_F(ServerTest, MiniUpdatesBoundAnUpdateOfManyBands) {
  const int W = 70, H = 5 * SServerRfb::kBandRows;
  desktop.pb.resize(rfb::Point(W, H));
  std::mt19937 rng(3);
  auto noise = [&] {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) desktop.pb.setPixel(rfb::Point(x, y), uint32_t(rng()) & 0xFFFFFF);
  };
  noise();
  auto v = connected();
  auto wrongPixels = [&] { return differingFromDesktop(*v, desktop.pb); };
  EXPECT_EQ(step([&] {
              v->setEncodings({enc::kZRLE});
              v->requestUpdate(false);
              v->readUntilUpdateEnd();
              v->requestUpdate(true);
            }),
            "");
  ASSERT_EQ(wrongPixels(), 0);
  ScopedParam mini(rfb::miniUpdates, "1");
  ScopedParam size(rfb::miniUpdateSize, "20000");
  noise();
  rfb::UpdateInfo u;
  u.changed = rfb::Region(desktop.pb.getRect());
  server->addUpdate(u);
  int updates = 0;
  EXPECT_EQ(step([&] {
              v->readUntilUpdateEnd();
              updates = updatesUntil(*v, 20, [&] { return wrongPixels() == 0; });
            }),
            "");
  EXPECT_EQ(wrongPixels(), 0);
  // 70 x 320 pixels of three bytes each: over 60000 bytes.
  EXPECT_GE(updates, 3);
}

TEST_F(ServerTest, UnchangedRepaintSendsNothingWithCompareFB) {
  for (const char* compare : {"1", "0"}) {
    ScopedParam p(SServerRfb::compareFB(), compare);
    auto v = connected();
    EXPECT_EQ(step([&] {
                v->requestUpdate(false);
                v->readUntilUpdateEnd();
                v->requestUpdate(true);
              }),
              "");
    settle();
    rfb::UpdateInfo u;
    u.changed = rfb::Region(desktop.pb.getRect());
    server->addUpdate(u);
    settle();
    // Still waiting with CompareFB: nothing was sent.
    EXPECT_EQ(server->clientsWantUpdates(), compare[0] == '1') << compare;
    v.reset();
    settle();
  }
}

TEST_F(ServerTest, ScatteredRequestsHoldABoundedAreaAndLoseNone) {
  auto v = connected();
  EXPECT_EQ(step([&] { rawPicture(*v); }), "");
  // Single pixels all over the desktop while nothing changes; the key
  // press behind them shows that the server has read them all.
  std::vector<refviewer::Rect> asked;
  for (int i = 0; i < 300; i++) {
    int p = (i * 97) % (48 * 24);
    asked.push_back(refviewer::Rect{p % 48, p / 48, 1, 1});
  }
  EXPECT_EQ(step([&] {
              for (const refviewer::Rect& r : asked) v->requestUpdate(r, true);
              v->keyEvent('a', true);
              v->keyEvent('a', false);
            }),
            "");
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return desktop.keys.size() == 2; }, 10000, 5));
  int before = v->stats().rectsByEncoding.at(enc::kRaw);
  desktop.paint(1);
  rfb::UpdateInfo u;
  u.changed = rfb::Region(desktop.pb.getRect());
  server->addUpdate(u);
  EXPECT_EQ(step([&] { v->readUntilUpdateEnd(); }), "");
  EXPECT_LE(v->stats().rectsByEncoding.at(enc::kRaw) - before, int(SConn::kMaxRequestedBoxes) + 1);
  for (const refviewer::Rect& r : asked)
    EXPECT_EQ(v->framebuffer().at(r.x, r.y) & 0xFFFFFF, patternColour(r.x, r.y, 1))
        << r.x << "," << r.y;
}

TEST_F(ServerTest, ViewerThatStopsReadingHoldsNoOneElseUp) {
  ScopedParam flushTimeout(io::FdIo::lazyFlushTimeout(), "1");
  ScopedParam maxOut(*plat::Configuration::global().get("MaxOutBufferSize"), "16384");
  auto reader = connected();
  EXPECT_EQ(step([&] { rawPicture(*reader); }), "");
  // The other viewer's socket holds little; past its handshake it keeps
  // asking for the whole desktop and never reads again.
  int fds[2];
  iotest::socketPair(fds);
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  server->addClient(new NamedFdIo(fds[0], "", ""));
  refviewer::Viewer stuck(fds[1], true);
  stuck.setTimeoutMs(10000);
  EXPECT_EQ(step([&] {
              stuck.handshake({});
              stuck.setEncodings({enc::kRaw});
            }),
            "");
  bool stuckOpen = true;
  auto round = [&](int frame) {
    std::string err = step([&] {
      for (int i = 0; i < 5 && stuckOpen; i++) stuck.requestUpdate(false);
      reader->requestUpdate(true);
    });
    if (!err.empty()) return "requests: " + err;
    settle();
    desktop.paint(frame);
    rfb::UpdateInfo u;
    u.changed = rfb::Region(desktop.pb.getRect());
    server->addUpdate(u);
    return step([&] { reader->readUntilUpdateEnd(); });
  };
  for (int frame = 1; frame <= 10; frame++) ASSERT_EQ(round(frame), "") << frame;
  // Blocked past LazyFlushTimeout, the viewer is closed; its transport
  // goes with the loop still sound.
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return server->getClients().size() == 1; }, 20000, 5));
  settle();
  stuckOpen = false;
  EXPECT_EQ(round(11), "");
  EXPECT_EQ(mismatches(*reader, 11), 0);
}

TEST_F(ServerTest, RequestsForAreasThatDoNotExistAreIgnored) {
  auto v = connected();
  EXPECT_EQ(step([&] {
              v->requestUpdate(refviewer::Rect{0, 0, 0, 0}, false);
              v->requestUpdate(refviewer::Rect{200, 100, 10, 10}, true);
              v->requestUpdate(refviewer::Rect{0, 0, 4, 4}, false);
              v->readUntilUpdateEnd();
            }),
            "");
  EXPECT_EQ(server->countAuthenticatedClients(), 1);
}

// A colour-mapped viewer gets the entries before the first update, and
// every index it then receives stands for the desktop's colour.
TEST_F(ServerTest, ColourMapViewerGetsEntriesAndIndices) {
  refviewer::PixelFormat mapped;
  mapped.bpp = 8;
  mapped.depth = 8;
  mapped.trueColour = false;
  for (int encoding : {enc::kRaw, enc::kHextile}) {
    auto v = connected();
    EXPECT_EQ(step([&] {
                v->setPixelFormat(mapped);
                v->setEncodings({encoding});
                v->requestUpdate(false);
                v->readUntilUpdateEnd();
              }),
              "")
        << encoding;
    EXPECT_GT(v->colourMap().size(), 0) << encoding;
    EXPECT_EQ(mismatches(*v, 0), 0) << encoding;
  }
}

}  // namespace
}  // namespace svr::test
