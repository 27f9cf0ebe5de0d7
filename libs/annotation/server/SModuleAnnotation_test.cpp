// The module and its extension on a real RFB server with reference viewers;
// the desktop-user helper is the test's, and the test plays the overlay on
// the other end of each launch pipe.
#include "libs/annotation/server/SModuleAnnotation.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/annotation/server/IPCAnnotator.h"
#include "libs/annotation/server/KeptLaunches_test.h"
#include "libs/annotation/server/annotators/AnnotatorChannel.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/LaunchPipe_test.h"
#include "libs/score/MissingHelperNotice_test.h"
#include "libs/score/TestCore_test.h"
#include "tools/refviewer/AnnotateClient.h"

namespace annotation {
namespace {

using refviewer::AnnotateClient;
using refviewer::AnnotatePoint;

// Passes the module's extension on to the fixture's RFB server. Without a server the registration
// is dropped silently, so core.server has to be set before the module is built.
struct ServerCore : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    if (server) server->setExtension(ext, enable);
  }
};

using FakeUserHelper = test::KeptLaunches;

// The overlay's end of one launch: records every message body.
struct OverlayEnd : io::MsgIpc::Callback, io::MsgIpc::Reader {
  OverlayEnd() {
    ipc = &channel;
    channel.addReader(kChannelMsg, this);
  }
  ~OverlayEnd() override {
    channel.removeReader(this);
    ipc = nullptr;
  }
  void ipcClosed(io::MsgIpc*) override {}
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    // The body is kept whole, with its type as byte 0, which is what ofType() selects by.
    std::string body;
    while (!in.atEnd()) body.push_back(char(in.readU8()));
    bodies.push_back(body);
    return true;
  }
  void attach(FakeUserHelper& helper, size_t i) {
    // at() throws if launch i has not been asked for yet, so startOverlay() waits for it first.
    score::test::attachLaunched(&helper, helper.launches.at(i), channel);
  }
  // What the module takes as the overlay being up: connecting the pipe alone does not make it
  // active.
  void sendAvailable(bool on) {
    rdr::FramedOutStream& os = channel.writeMsg(kChannelMsg);
    os.writeU8(kChanAvailable);
    os.writeU8(on ? 1 : 0);
    os.endMsg(true);
  }
  // The bodies of that type.
  std::vector<std::string> ofType(uint8_t type) const {
    std::vector<std::string> out;
    for (const std::string& b : bodies)
      if (!b.empty() && uint8_t(b[0]) == type) out.push_back(b);
    return out;
  }
  io::MsgIpc channel{this, "overlayEnd"};
  std::vector<std::string> bodies;
};

struct Quiet : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override {}
};

// Every "Annotation" message a viewer has, as (type, value).
std::vector<std::pair<int, uint32_t>> messages(refviewer::Viewer& v) {
  // The bytes after the type are folded together high byte first, whatever the width of the value:
  // 03 A0 48 D1 CC becomes (3, 0xA048D1CC), and 00 00 02 becomes (0, 2).
  std::vector<std::pair<int, uint32_t>> out;
  for (const auto& m : v.extensionMessages()) {
    if (m.name != "Annotation" || m.payload.empty()) continue;
    uint32_t value = 0;
    for (size_t i = 1; i < m.payload.size(); i++) value = value << 8 | uint8_t(m.payload[i]);
    out.emplace_back(uint8_t(m.payload[0]), value);
  }
  return out;
}

class AnnotationModuleTest : public svr::test::ServerTest {
 protected:
  // The module's constructor reads the event database and registers its extension at once, so the
  // core is filled in before the module is made. The permissions include "x", and the test's own
  // user plays the desktop user.
  AnnotationModuleTest() {
    core.server = server.get();
    core.userHelper = &helper;
    core.eventDb = &events;
    sessions.perms = "skpcqx";
    score::setDesktopUid(uint32_t(getuid()));
    module = std::make_unique<SModuleAnnotation>(&core);
  }
  // The viewers go first and the loop runs, so that their removal reaches a module that still
  // exists. The module then withdraws its extension while the server, held by the base class, is
  // still there.
  ~AnnotationModuleTest() override {
    viewers.clear();
    settle();
    module.reset();
    score::resetDesktopUid();
  }
  // The reference stays good when more viewers are added, as the vector holds pointers;
  // viewers.clear() ends it.
  refviewer::Viewer& newViewer() {
    viewers.push_back(connected());
    return *viewers.back();
  }
  // The messages a viewer has after a round trip.
  std::vector<std::pair<int, uint32_t>> seen(refviewer::Viewer& v) {
    // After the round trip, what the server sent before it has reached the viewer, so the list can
    // be compared as a whole.
    EXPECT_EQ(step([&] { svr::test::roundTrip(v); }), "");
    return messages(v);
  }
  bool waitFor(const std::function<bool()>& done) { return iotest::runUntil(mgr, done, 20000, 5); }
  // The overlay of launch i, up and available.
  void startOverlay(OverlayEnd& overlay, size_t i) {
    // Needs a connected viewer: without one nothing is launched, and isActive() stays false even
    // with an available overlay.
    ASSERT_TRUE(waitFor([&] { return helper.launches.size() > i; }));
    overlay.attach(helper, i);
    overlay.sendAvailable(true);
    ASSERT_TRUE(waitFor([&] { return module->isActive(); }));
  }

  iotest::ScopedLog quiet{"*:iotest:0"};
  io::MsgIpc ui{nullptr, "Ui"};
  score::StatusEventDb events{&ui, false};
  ServerCore core;
  FakeUserHelper helper;
  // Declared after the core, helper and events it uses, so it would be destroyed before them in
  // any case.
  std::unique_ptr<SModuleAnnotation> module;
  std::vector<std::unique_ptr<refviewer::Viewer>> viewers;
};

TEST_F(AnnotationModuleTest, ViewersAreGreetedAndTheFirstStartsTheOverlay) {
  refviewer::Viewer& first = newViewer();
  // In the order of clientAdded(): colour 0, width 10, version 2, allowed. A message of type 1
  // comes only once the worker reports.
  EXPECT_EQ(seen(first),
            (std::vector<std::pair<int, uint32_t>>{{3, 0xA048D1CC}, {4, 10}, {0, 2}, {2, 1}}))
      << "no availability while the overlay starts";
  EXPECT_EQ(helper.launches.size(), 1u);
  OverlayEnd overlay;
  startOverlay(overlay, 0);
  EXPECT_EQ(overlay.ofType(kChanNoText).size(), 1u) << "a new channel learns there is no text";
  EXPECT_EQ(seen(first).back(), (std::pair<int, uint32_t>{1, 1}));

  refviewer::Viewer& second = newViewer();
  // The second viewer gets colour 1, 0xA0000000 | 0xFF0000, and is told the availability at once,
  // ahead of the permission, because the overlay is already running.
  EXPECT_EQ(seen(second), (std::vector<std::pair<int, uint32_t>>{
                              {3, 0xA0FF0000}, {4, 10}, {0, 2}, {1, 1}, {2, 1}}));
  EXPECT_EQ(helper.launches.size(), 1u);
}

TEST_F(AnnotationModuleTest, APolylineReachesTheOverlayAsOneMessagePerSegment) {
  refviewer::Viewer& v = newViewer();
  OverlayEnd overlay;
  startOverlay(overlay, 0);
  // Four points make three segments, hence three messages on the channel.
  std::vector<AnnotatePoint> points{{10, 10}, {40, 10}, {40, 40}, {70, 60}};
  EXPECT_EQ(step([&] {
              AnnotateClient(v).sendPolyline(points, 0xA0112233, 6, 0, 3000);
              svr::test::roundTrip(v);
            }),
            "");
  ASSERT_TRUE(waitFor([&] { return overlay.ofType(kChanAdd).size() == 3; }));
  std::vector<std::string> adds = overlay.ofType(kChanAdd);
  // Only one viewer is connected, so the first entry of the set is its connection.
  uint64_t owner = ownerOf(*module->extension().connections().begin());
  for (size_t i = 0; i < 3; i++) {
    rdr::MemInStream in(adds[i].data(), int(adds[i].size()));
    EXPECT_EQ(in.readU8(), kChanAdd);
    // The channel carries the 64-bit owner as two 32-bit halves, the high one first.
    uint64_t got = uint64_t(in.readU32()) << 32;
    got |= in.readU32();
    EXPECT_EQ(got, owner);
    EXPECT_EQ(in.readU32(), 0xA0112233u);
    EXPECT_EQ(in.readS32(), 0);
    EXPECT_EQ(in.readS32(), 3000);
    // One byte on the channel, while the viewer's message has the shape type in two.
    EXPECT_EQ(in.readU8(), kShapeLine);
    LineData l;
    l.read(in);
    EXPECT_EQ(l.x1, points[i].x);
    EXPECT_EQ(l.y1, points[i].y);
    EXPECT_EQ(l.x2, points[i + 1].x);
    EXPECT_EQ(l.y2, points[i + 1].y);
    EXPECT_EQ(l.width, 6);
  }

  // A shape type of no shape ends the message: only the line before it.
  std::string mixed = AnnotateClient::encodePolyline({{1, 1}, {5, 5}, {9, 9}}, 0xA0112233, 2, 0, 0);
  // The message starts with 14 bytes: type 1, count 1, colour 4 and two times of 4 each. A shape
  // takes 22, of which 2 are its type. The second shape thus starts at 36, and the low byte of its
  // type is at 37. createShape() gives nothing for the changed type, so reading stops there and
  // the first shape is still placed.
  mixed[14 + 22 + 1] = 1;  // the second shape's type (low byte)
  EXPECT_EQ(step([&] {
              v.sendExtensionMsg("Annotation", mixed);
              svr::test::roundTrip(v);
            }),
            "");
  // Waits for at least four, the three from before and one new. The loop then settles, so that a
  // wrongly placed fifth would show up in the exact count.
  ASSERT_TRUE(waitFor([&] { return overlay.ofType(kChanAdd).size() >= 4; }));
  settle();
  EXPECT_EQ(overlay.ofType(kChanAdd).size(), 4u);

  EXPECT_EQ(step([&] {
              AnnotateClient(v).clear(true);
              svr::test::roundTrip(v);
            }),
            "");
  ASSERT_TRUE(waitFor([&] { return !overlay.ofType(kChanRemove).empty(); }));
  // The fade flag is the last byte of the remove message.
  EXPECT_EQ(overlay.ofType(kChanRemove).back().back(), 1) << "with fade";
}

TEST_F(AnnotationModuleTest, AViewerWithoutThePermissionIsToldAndItsShapesDropped) {
  refviewer::Viewer& allowed = newViewer();
  OverlayEnd overlay;
  // With the overlay active, a shape can be turned away only for the missing permission and not
  // for lack of an overlay, which is what the test needs.
  startOverlay(overlay, 0);
  // Changed between the two logons, so that the second viewer is the one without "x".
  sessions.perms = "skpcq";
  refviewer::Viewer& denied = newViewer();
  EXPECT_EQ(seen(denied).back(), (std::pair<int, uint32_t>{2, 0}));
  EXPECT_EQ(step([&] {
              AnnotateClient(denied).sendPolyline({{1, 1}, {9, 9}}, 0xA0112233, 2, 0, 100);
              svr::test::roundTrip(denied);
            }),
            "");
  // Gives a shape that slipped through time to reach the overlay before the list is found empty.
  settle();
  EXPECT_TRUE(overlay.ofType(kChanAdd).empty());
  (void)allowed;
}

TEST_F(AnnotationModuleTest, FailedLogonsDoNotStopAnnotationForTheNextViewer) {
  // Ten connections that end before they log on.
  for (int i = 0; i < 10; i++) {
    // A bare socket that never speaks RFB. The loop settles before and after the close, so that
    // the server meets both the connection and its end.
    int fd = connect();
    settle();
    ::close(fd);
    settle();
  }
  EXPECT_EQ(module->clientCount(), 0);
  refviewer::Viewer& v = newViewer();
  EXPECT_EQ(module->clientCount(), 1);
  // clientAdded() starts the worker only if the count was 0 before it, so a count left wrong by
  // the failed logons would show as a missing launch.
  ASSERT_EQ(helper.launches.size(), 1u) << "the first real viewer starts the overlay";
  OverlayEnd overlay;
  startOverlay(overlay, 0);
  EXPECT_EQ(seen(v).back(), (std::pair<int, uint32_t>{1, 1}));
}

TEST_F(AnnotationModuleTest, ALostOverlayIsToldToViewersAndStartedAgainFiveSecondsLater) {
  refviewer::Viewer& v = newViewer();
  {
    // The end of this block destroys the overlay's end of the channel, and that is the loss the
    // test is about.
    OverlayEnd overlay;
    startOverlay(overlay, 0);
    EXPECT_EQ(seen(v).back(), (std::pair<int, uint32_t>{1, 1}));
  }
  ASSERT_TRUE(waitFor([&] { return !module->isActive(); }));
  EXPECT_EQ(seen(v).back(), (std::pair<int, uint32_t>{1, 0}));
  auto* worker = static_cast<IPCAnnotator*>(module->worker());
  EXPECT_TRUE(worker->launcher().isRetrying());
  EXPECT_EQ(worker->launcher().retryInterval(), AnnotationLauncher::kRetryMs);
  // The viewer has stayed, so the same worker launches again by its own retry; nothing in the test
  // asks for it.
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return helper.launches.size() == 2; }, 20000, 20));
  OverlayEnd again;
  startOverlay(again, 1);
  EXPECT_EQ(seen(v).back(), (std::pair<int, uint32_t>{1, 1}));
}

TEST_F(AnnotationModuleTest, TheLastViewerToLeaveClearsAndTheNextStartsAfresh) {
  refviewer::Viewer& v = newViewer();
  OverlayEnd overlay;
  startOverlay(overlay, 0);
  // With two viewers, the clearing of everything has to wait until both have left.
  newViewer();
  viewers.clear();
  ASSERT_TRUE(waitFor([&] { return module->clientCount() == 0; }));
  ASSERT_TRUE(waitFor([&] { return !overlay.ofType(kChanRemoveAll).empty(); }));
  EXPECT_FALSE(module->isActive());
  refviewer::Viewer& next = newViewer();
  // Two colours had been given out. Had the counter not gone back to 0, this viewer would get
  // colour 2, 0xA0228B22.
  EXPECT_EQ(seen(next).front(), (std::pair<int, uint32_t>{3, 0xA048D1CC})) << "colours start over";
  // The worker was replaced when the count reached 0, so this viewer is again a first one and
  // causes the second launch.
  EXPECT_EQ(helper.launches.size(), 2u) << "a fresh overlay";
  (void)v;
}

// An overlay that reports itself available and then reads nothing: small
// socket buffers, so that the channel's own buffer fills soon.
TEST_F(AnnotationModuleTest, AViewerTheOverlayIsBehindWithIsNotReadUntilItCatchesUp) {
  iotest::ScopedLog log{"*:iotest:30"};
  refviewer::Viewer& v = newViewer();
  ASSERT_TRUE(waitFor([&] { return !helper.launches.empty(); }));
  int fds[2];
  iotest::socketPair(fds);
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  os::LaunchIoPtr io(new io::FdIo(fds[0], true, false));
  // Connected by hand and not through an OverlayEnd, which would read the channel whenever the
  // loop runs; here nothing may read until the test says so.
  helper.launches[0]->launched(&helper, io);
  {
    Quiet quiet;
    io::MsgIpc writer(&quiet, "stalledOverlay", true);
    // The writer lives just long enough to send one message. fds[1] must stay open after it, as it
    // is polled, read and closed further down.
    writer.ioAccept(new io::FdIo(fds[1], false, false));
    rdr::FramedOutStream& os = writer.writeMsg(kChannelMsg);
    os.writeU8(kChanAvailable);
    os.writeU8(1);
    os.endMsg(true);
  }
  ASSERT_TRUE(waitFor([&] { return module->isActive(); }));

  std::vector<AnnotatePoint> points;
  // 256 points make 255 segments, the most that the one-byte count of a message can hold. Eight
  // such polylines are 2040 shapes, sent to an overlay that takes none.
  for (int i = 0; i < 256; i++) points.push_back({i, i % 2 ? 10 : 90});
  EXPECT_EQ(step([&] {
              for (int i = 0; i < 8; i++)
                AnnotateClient(v).sendPolyline(points, 0xA0112233, 2, 0, 0);
            }),
            "");
  ASSERT_TRUE(waitFor([&] { return module->heldCount() == 1; }));
  settle();
  // The drain timer may have looked meanwhile, but an overlay that has taken nothing must not
  // release the viewer.
  EXPECT_EQ(module->heldCount(), 1u) << "not read while the overlay takes nothing";

  // The overlay reads again, from now on: the viewer is read again as soon
  // as the overlay has taken everything (loop passes that wait for nothing
  // count how soon), and nothing was lost.
  std::atomic<bool> reading{true};
  // Reads on a thread of its own because this one has to keep running the loop. The poll ends
  // after 10 ms without data, so the thread notices when reading turns false.
  std::thread overlayReads([&] {
    char buf[65536];
    for (pollfd p{fds[1], POLLIN, 0}; reading;)
      if (::poll(&p, 1, 10) > 0 && ::recv(fds[1], buf, sizeof buf, 0) <= 0) break;
  });
  int drainedPasses = 0, most = 0;
  EXPECT_TRUE(iotest::runUntil(
      mgr,
      [&] {
        // Counts loop passes in a row in which the worker is drained and the viewer still held.
        // The passes do not wait, so a release left to the 20 ms timer would let many go by; at
        // most two means that the worker's own drained() call did it.
        bool waiting = module->heldCount() > 0 && module->worker()->isDrained();
        drainedPasses = waiting ? drainedPasses + 1 : 0;
        most = std::max(most, drainedPasses);
        return module->heldCount() == 0;
      },
      20000, 0));
  EXPECT_LE(most, 2) << "held on after the overlay had caught up";
  // The viewer's round trip completes only if the server reads its messages again, those held back
  // included.
  EXPECT_EQ(step([&] { svr::test::roundTrip(v); }), "");
  // Set before the join, or the thread would not end. The socket is closed after the join, as the
  // thread still uses it.
  reading = false;
  overlayReads.join();
  auto& lines = iotest::CaptureDest::instance();
  // Once for the viewer, even if it was held and resumed several times while the shapes went
  // through.
  EXPECT_EQ(lines.count("SModuleAnnotation", "holding viewer"), 1);
  EXPECT_EQ(lines.count("IPCAnnotator", "dropping shapes"), 0);
  ::close(fds[1]);
}

// No ktvqannotator lies beside this test program.
TEST_F(AnnotationModuleTest, AMissingOverlayTurnsOffAnnotationAloneWithOneLineAndOneEvent) {
  // Takes back the program path that KeptLaunches set, so the launcher looks for the real overlay
  // program.
  AnnotationLauncher::useProgramPath(nullptr);
  refviewer::Viewer& first = newViewer();
  // Here type 1 comes before type 2: the start fails inside clientAdded(), and the broadcast of 0
  // goes out before the permission is sent.
  EXPECT_EQ(seen(first), (std::vector<std::pair<int, uint32_t>>{
                             {3, 0xA048D1CC}, {4, 10}, {0, 2}, {1, 0}, {2, 1}}))
      << "told that annotation is off, and still connected";
  EXPECT_TRUE(helper.launches.empty());
  // The shapes are turned away because annotation is not active, and the round trip shows that the
  // connection survives it.
  EXPECT_EQ(step([&] {
              AnnotateClient(first).sendPolyline({{1, 1}, {9, 9}}, 0xA0112233, 2, 0, 100);
              svr::test::roundTrip(first);
            }),
            "");
  refviewer::Viewer& second = newViewer();
  EXPECT_EQ(seen(second).back(), (std::pair<int, uint32_t>{2, 1}));
  // The last viewer goes and the next starts a fresh overlay, also missing.
  viewers.clear();
  // The count has to reach 0 first, or the third viewer would join the old worker and not test a
  // new one.
  ASSERT_TRUE(waitFor([&] { return module->clientCount() == 0; }));
  refviewer::Viewer& third = newViewer();
  EXPECT_EQ(seen(third).back(), (std::pair<int, uint32_t>{2, 1}));

  // The record of the missing program belongs to the module and is handed to each worker, so the
  // second worker adds no second notice.
  EXPECT_EQ(score::test::missingHelperNotice(events, "ktvqannotator", "annotation"), "");
  EXPECT_TRUE(module->missingOverlay().isOff());
}

// The first viewer came before the desktop user: the overlay is looked for
// every 5 s, and found missing each time.
TEST_F(AnnotationModuleTest, AMissingOverlayLookedForAgainIsToldToViewersOnce) {
  iotest::ScopedLog log{"*:iotest:0,AnnotationLauncher:iotest:110"};
  AnnotationLauncher::useProgramPath(nullptr);
  // Without a desktop user the first start cannot launch. The user is then set without a call to
  // desktopUserChanged(), which leaves it to the launcher's retry to find out.
  score::resetDesktopUid();
  refviewer::Viewer& v = newViewer();
  score::setDesktopUid(uint32_t(getuid()));
  auto launches = [] {
    return iotest::CaptureDest::instance().count("AnnotationLauncher",
                                                 "Launching new annotations process");
  };
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return launches() >= 3; }, 30000, 20));
  std::vector<std::pair<int, uint32_t>> got = seen(v);
  // Three attempts have failed by now, yet the viewer was told just once that annotation is off.
  EXPECT_EQ(std::count(got.begin(), got.end(), std::pair<int, uint32_t>{1, 0}), 1)
      << ::testing::PrintToString(got);
  EXPECT_EQ(score::test::missingHelperNotice(events, "ktvqannotator", "annotation"), "");
}

// The extension's count of viewers, against an interface that records.
struct CountingInterface : SAnnotationInterface {
  void clearAnnotations(bool) override {}
  void addAnnotation(uint32_t, const ShapePtr&, uint32_t, const Timing&) override {}
  bool isActive() override { return true; }
  void clearAnnotationsFrom(rfb::Connection*, bool) override {}
  void addAnnotationFrom(rfb::Connection*, uint32_t, const ShapePtr&, uint32_t,
                         const Timing&) override {}
  void setText(const std::optional<std::string>&) override {}
  void clientAdded(rfb::Connection*) override { count++; }
  void clientRemoved(rfb::Connection*) override { count--; }
  // Added less removed: a connection counted out without having been counted in would take it
  // below 0.
  int count = 0;
};

TEST(AnnotationExtensionTest, OnlyAConnectionThatWasCountedIsCountedOut) {
  CountingInterface iface;
  SAnnotationExtension ext(&iface);
  // Keys only: the extension never looks into a connection it disables.
  alignas(8) static char storage[11];
  // Eleven distinct addresses, one for each byte: 1 to 10 for the connections that never logged on
  // and 0 for the one that does. No connection exists behind them, so only calls that use the
  // pointer as a key may get them.
  auto conn = [&](int i) { return reinterpret_cast<rfb::Connection*>(&storage[i]); };
  // Without the look-up in setEnabled() the count would end at -10.
  for (int i = 1; i <= 10; i++) ext.setEnabled(conn(i), false);
  EXPECT_EQ(iface.count, 0) << "ten connections that never logged on";
  ext.setEnabled(conn(0), true);
  // The set already has the connection, so the repeated call must not greet it again; the repeated
  // disabling below is its counterpart.
  ext.setEnabled(conn(0), true);
  EXPECT_EQ(iface.count, 1) << "greeted and counted once";
  ext.setEnabled(conn(0), false);
  ext.setEnabled(conn(0), false);
  EXPECT_EQ(iface.count, 0);
  EXPECT_TRUE(ext.connections().empty());
}

}  // namespace
}  // namespace annotation
