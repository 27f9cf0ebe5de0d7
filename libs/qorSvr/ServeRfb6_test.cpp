// Protocol 6.0 through the server program: the reference viewer program
// takes the picture as RTP video over the UDP transport of the real server
// with its agent on a private Xvfb display, over loopback. Every process is
// started here and stopped by its pid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "libs/qorSvr/LossyDgramRelay_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Framebuffer.h"
#include "tools/refviewer/Viewer.h"
#include "tools/v5client/Session.h"

namespace qorSvr {
namespace {

// SignOnly, which leaves the media plain, is for secure transports only: a
// UDP peer never gets it.
const char* const kSuites = "RA4_128,RA4_256,RA4ne_128";
// A terminal script: after the viewer's Return (sent after its first frame)
// the terminal keeps changing for a few seconds, then stays still.
const char* const kBusyAfterReturn =
    "read line; i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); sleep 0.01; done; "
    "sleep 600";
// The terminal's top-left corner and where the pointer rests, inside it.
constexpr int kPointerX = 20, kPointerY = 20;

// The number after `label` in the viewer's summary line; -1 without one.
long summaryNumber(const std::string& summary, const std::string& label) {
  size_t at = summary.find(", " + label + " ");
  if (at == std::string::npos) return -1;
  return std::strtol(summary.c_str() + at + label.size() + 3, nullptr, 10);
}

// Pixels where the saved picture and the capture differ (all when the
// sizes differ), leaving out the box around the pointer, which the capture
// does not show.
// `where` gets the box of them and the first pair of colours.
long differingFromScreen(const refviewer::Framebuffer& fb, const Capture& c,
                         std::string* where = nullptr) {
  if (fb.width() != c.width || fb.height() != c.height) return long(c.width) * c.height + 1;
  long n = 0;
  int x1 = c.width, y1 = c.height, x2 = -1, y2 = -1;
  char first[64] = "";
  for (int y = 0; y < c.height; y++)
    for (int x = 0; x < c.width; x++)
      if ((std::abs(x - kPointerX) > 32 || std::abs(y - kPointerY) > 32) &&
          (fb.at(x, y) & 0xFFFFFF) != c.at(x, y)) {
        if (!n)
          snprintf(first, sizeof first, " first (%d,%d) %06x, screen %06x", x, y,
                   fb.at(x, y) & 0xFFFFFF, c.at(x, y));
        n++;
        x1 = std::min(x1, x), y1 = std::min(y1, y), x2 = std::max(x2, x), y2 = std::max(y2, y);
      }
  if (where && n)
    *where = std::to_string(n) + " pixels in " + std::to_string(x1) + "," + std::to_string(y1) +
             "-" + std::to_string(x2) + "," + std::to_string(y2) + first;
  return n;
}

class ServeRfb6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }

  // A terminal at the top-left corner running `script`, the pointer in it
  // (so that it has the keyboard), and the terminal's white showing (its
  // text cursor, a block at the corner, is black while it has the
  // keyboard). With the server running, so that it sees the pointer move:
  // a picture may have the pointer drawn in where the server last saw it.
  void startTerm(const std::string& script = "sleep 600") {
    term.env = {{"DISPLAY", x.name()}};
    term.start("/usr/bin/xterm", {"-geometry", "30x4+0+0", "-e", "sh", "-c", script});
    ASSERT_EQ(runOn(x.name(), "/usr/bin/xdotool",
                    {"mousemove", std::to_string(kPointerX), std::to_string(kPointerY)}),
              0);
    ASSERT_TRUE(whiteAt(100, 20)) << term.err();
  }

  // Waits until xwd sees the terminal's white at (px, py).
  bool whiteAt(int px, int py) {
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(100)) {
      std::optional<Capture> c = captureScreen(x.name());
      if (c && c->at(px, py) == 0xFFFFFF) return true;
    }
    return false;
  }

  // The server with 6.0 (and 5.0) on the suites, no password, its key in
  // its own directory, any further settings after them.
  std::unique_ptr<Server> start(const std::vector<std::string>& more = {}) {
    std::vector<std::string> security = {"SecurityTypes=None", "Encryption=" + std::string(kSuites),
                                         "Authentication=None",
                                         "RsaPrivateKeyFile=" + keys.dir() + "/private.key"};
    security.insert(security.end(), more.begin(), more.end());
    auto s =
        std::make_unique<Server>(x, std::vector<std::string>{"StartUI=0"}, freePort(), security);
    EXPECT_TRUE(s->run.waitForStderr("agent connected")) << s->run.err();
    return s;
  }

  // One run of the viewer program at 6.0 over UDP with the picture saved.
  struct ViewerRun {
    int code = -1;
    std::string out;
    std::string err;
    refviewer::Framebuffer picture;
    bool havePicture = false;
    // By runUntilEqual: the NACKs of all its rounds, since a relay's
    // losses fall where they fall.
    long nacksInAllRounds = 0;
  };
  // With a relay the viewer goes through it; `mediaRate` gets the lines of
  // -mediarate.
  ViewerRun runViewer(const Server& server, const std::vector<std::string>& extra,
                      const std::string& suite = "RA4_128", const LossyDgramRelay* relay = nullptr,
                      std::vector<long>* mediaRate = nullptr) {
    RunProgram viewer;
    std::string ppm = viewer.dir() + "/screen.ppm";
    std::string rates = viewer.dir() + "/rates.txt";
    std::vector<std::string> args = {"-proto", "6.0",      "-transport", "sctp", "-suite",
                                     suite,    "-timeout", "60000",      "-ppm", ppm};
    if (mediaRate) args.insert(args.end(), {"-mediarate", rates});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(relay ? relay->target() : "127.0.0.1:" + std::to_string(server.port()));
    viewer.start(REFVIEWER_PATH, args);
    ViewerRun r;
    r.code = viewer.wait(120);
    r.out = viewer.out();
    r.err = viewer.err();
    r.havePicture = r.picture.loadPpm(ppm);
    std::ifstream in(rates);
    for (long v; mediaRate && in >> v;) mediaRate->push_back(v);
    return r;
  }

  // Runs the viewer until its picture equals the screen (both are
  // snapshots of a live screen: a few rounds let them meet); the last run.
  ViewerRun runUntilEqual(Server& server, const std::vector<std::string>& extra,
                          const std::string& suite = "RA4_128",
                          const LossyDgramRelay* relay = nullptr) {
    ViewerRun r;
    std::string where;
    long nacks = 0;
    for (int round = 0; round < 5; round++) {
      r = runViewer(server, extra, suite, relay);
      nacks += std::max(0L, summaryNumber(r.out, "nacks"));
      r.nacksInAllRounds = nacks;
      if (r.code != 0 || !r.havePicture) break;
      std::optional<Capture> c = captureScreen(x.name());
      if (c && differingFromScreen(r.picture, *c, &where) == 0) return r;
    }
    ADD_FAILURE() << "the picture never equalled the screen (" << where << "): " << r.out << r.err
                  << "\n"
                  << server.run.err();
    return r;
  }

  Xvfb x;
  RunProgram term;
  RunProgram keys;
};

TEST_F(ServeRfb6Test, ThePictureOverUdpEqualsTheScreenWithEverySuite) {
  std::unique_ptr<Server> server = start();
  startTerm();
  // The media under AES-GCM, and for RA4ne under HMAC-SHA1 once
  // authentication is done.
  for (const char* suite : {"RA4_128", "RA4_256", "RA4ne_128"}) {
    SCOPED_TRACE(suite);
    ViewerRun r = runUntilEqual(*server, {"-idle", "1500"}, suite);
    ASSERT_EQ(r.code, 0) << r.err << "\n" << server->run.err();
    std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    EXPECT_NE(r.out.find("protocol 6.0, desktop "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(size), std::string::npos) << r.out;
    EXPECT_GE(summaryNumber(r.out, "frames"), 1) << r.out;
    EXPECT_GE(summaryNumber(r.out, "rtp packets"), 1) << r.out;
    EXPECT_NE(server->run.err().find(std::string("Choosing cipher suite ") + suite),
              std::string::npos);
  }
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeRfb6Test, AFullIntraRequestRefreshesThePicture) {
  std::unique_ptr<Server> server = start();
  startTerm();
  ViewerRun r = runUntilEqual(*server, {"-fir", "300", "-idle", "1500"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The desktop is still: only the FIR brings frames after the first.
  EXPECT_GE(summaryNumber(r.out, "frames after fir"), 1) << r.out << "\n" << server->run.err();
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeRfb6Test, AWindowMovedDuringTheSessionShowsWhereItWent) {
  // Return, which the viewer types after its first frame, moves the
  // terminal.
  std::unique_ptr<Server> server = start();
  startTerm("read line; xdotool windowmove $WINDOWID 300 200; sleep 600");
  ViewerRun r = runViewer(*server, {"-key", "0xff0d", "-idle", "3000"});
  ASSERT_EQ(r.code, 0) << r.err << "\n" << server->run.err();
  ASSERT_TRUE(whiteAt(400, 220));
  std::optional<Capture> c = captureScreen(x.name());
  ASSERT_TRUE(c && r.havePicture);
  // The terminal is where it went, and gone from where it was.
  EXPECT_EQ(r.picture.at(400, 220) & 0xFFFFFF, 0xFFFFFFu) << r.out;
  EXPECT_EQ(r.picture.at(100, 20) & 0xFFFFFF, 0u) << r.out;
  EXPECT_EQ(differingFromScreen(r.picture, *c), 0) << r.out;
  EXPECT_GE(summaryNumber(r.out, "frames"), 2) << r.out;
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeRfb6Test, PauseStopsTheMediaAndResumeBringsItBack) {
  // The terminal changes while paused and after.
  std::unique_ptr<Server> server = start();
  startTerm(kBusyAfterReturn);
  ViewerRun r =
      runViewer(*server, {"-key", "0xff0d", "-pause", "300", "-resume", "2000", "-idle", "2000"});
  ASSERT_EQ(r.code, 0) << r.err << "\n" << server->run.err();
  EXPECT_GE(summaryNumber(r.out, "paused"), 1) << r.out << "\n" << server->run.err();
  EXPECT_EQ(summaryNumber(r.out, "packets while paused"), 0) << r.out;
  EXPECT_EQ(summaryNumber(r.out, "resume acks"), 1) << r.out << "\n" << server->run.err();
  EXPECT_GE(summaryNumber(r.out, "frames after resume"), 1) << r.out;
  // Once the terminal is still, the picture is the screen's.
  std::optional<Capture> c = captureScreen(x.name());
  ASSERT_TRUE(c && r.havePicture);
  EXPECT_EQ(differingFromScreen(r.picture, *c), 0) << r.out;
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeRfb6Test, ARenegotiationFromTheViewerKeepsTheSession) {
  std::unique_ptr<Server> server = start();
  startTerm();
  ViewerRun r = runUntilEqual(*server, {"-renegotiate", "200", "-fir", "600", "-idle", "1500"});
  ASSERT_EQ(r.code, 0) << r.err << "\n" << server->run.err();
  EXPECT_EQ(summaryNumber(r.out, "renegotiated"), 1) << r.out;
  // The stream still answers after it.
  EXPECT_GE(summaryNumber(r.out, "frames after fir"), 1) << r.out << "\n" << server->run.err();
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeRfb6Test, LostAndReorderedMediaStillEndsInTheWholePicture) {
  std::unique_ptr<Server> server = start();
  startTerm(kBusyAfterReturn);
  LossyDgramScript script;
  script.seed = 61;
  script.mediaLossPercent = 5;
  script.mediaReorderPercent = 5;
  LossyDgramRelay relay("127.0.0.1", server->port(), script);
  // The server repaints what the NACKs name, and its time-outs what went
  // unreported.
  ViewerRun r = runUntilEqual(*server, {"-key", "0xff0d", "-idle", "3000"}, "RA4_128", &relay);
  ASSERT_EQ(r.code, 0) << r.err << "\n" << server->run.err();
  DgramCounts toViewer = relay.counts(DgramKind::kMedia, DgramDirection::kToViewer);
  EXPECT_GT(toViewer.lost, 0u) << r.out;
  EXPECT_GT(toViewer.reordered, 0u) << r.out;
  EXPECT_GE(r.nacksInAllRounds, 1) << r.out;
  EXPECT_EQ(server->terminate(), 0);
}

TEST_F(ServeRfb6Test, TheVideoSendRateStaysWithinItsCap) {
  // The whole root changes colour again and again: raw frames of the whole
  // screen ask for far more than either cap.
  RunProgram changer;
  changer.env = {{"DISPLAY", x.name()}};
  changer.start("/bin/sh",
                {"-c", "while :; do xsetroot -solid '#204080'; xsetroot -solid '#806040'; done"});
  for (long cap : {1000000L, 20000000L}) {
    SCOPED_TRACE(cap);
    std::unique_ptr<Server> server = start({"_RtpVideoMaxSendRate=" + std::to_string(cap)});
    LossyDgramRelay relay("127.0.0.1", server->port(), LossyDgramScript());
    std::vector<long> perSecond;
    // A frame is the whole screen: a few of them fill a few seconds.
    ViewerRun r = runViewer(*server, {"-encodings", "raw", "-updates", cap < 2000000 ? "4" : "40"},
                            "RA4_128", &relay, &perSecond);
    ASSERT_EQ(r.code, 0) << r.err << "\n" << server->run.err();
    ASSERT_FALSE(perSecond.empty()) << r.out;
    long limit = cap + cap / 20;
    // What the viewer has by the end of each second: a late read moves
    // bytes into a later second (one second may then hold more than the
    // cap), but never adds any, so the sum is bound by the cap throughout.
    long sum = 0;
    for (size_t i = 0; i < perSecond.size(); i++) {
      sum += perSecond[i];
      EXPECT_LE(sum, limit * long(i + 1)) << "by second " << i << ": " << r.out;
    }
    // The server's own pacing, as the datagrams left it.
    EXPECT_LE(relay.maxMediaBytesPerSecond(), uint64_t(limit)) << r.out;
    // At 1 MB/s one frame alone is more than a second's worth: the cap is
    // what holds it back.
    if (cap < 2000000) {
      EXPECT_GE(relay.maxMediaBytesPerSecond(), uint64_t(cap / 2)) << r.out;
    }
    EXPECT_EQ(server->terminate(), 0);
  }
}

TEST_F(ServeRfb6Test, AViewerOverTcpNeverGets60) {
  std::unique_ptr<Server> server = start();
  // The viewer program refuses it itself.
  RunProgram program;
  program.start(REFVIEWER_PATH, {"-proto", "6.0", "127.0.0.1:" + std::to_string(server->port())});
  EXPECT_EQ(program.wait(60), 2);
  EXPECT_NE(program.err().find("-proto 6.0 needs -transport sctp"), std::string::npos)
      << program.err();

  // A 5.0 client asking for 6.0 over TCP: the server has no datagram path
  // for the media and speaks 5.0 at most.
  v5client::ClientOptions options;
  options.suites = {0x0202};
  options.viewerKey = sharedViewerKey();
  options.versionMajor = 6;
  auto session = std::make_shared<v5client::Session>(options);
  int fd = server->connect();
  ASSERT_GE(fd, 0);
  refviewer::Viewer viewer(fd, true);
  refviewer::ViewerOptions vo;
  vo.timeoutMs = 60000;
  vo.layer = session;
  vo.sdpOffer = "v=0\r\n";
  std::string error;
  try {
    viewer.handshake(vo);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (const plat::Exception& e) {
    error = e.str();
  }
  EXPECT_FALSE(viewer.isV6()) << error;
  EXPECT_EQ(error, "") << server->run.err();
  EXPECT_EQ(viewer.version(), (refviewer::Version{5, 0}));
  EXPECT_EQ(server->terminate(), 0);
}

}  // namespace
}  // namespace qorSvr
