// Protocol 6.0 through the server program while a packet filter refuses
// every UDP datagram for a moment: the desktop, the server with its agent
// and the viewer program run in a network namespace of the test's own,
// where an nft rule on output makes each datagram's send fail with EPERM
// until the test removes it. Both ends lose those datagrams as on a bad
// path and the session goes on: the viewer's picture ends as the screen
// that changed after the filter went. Skipped where no namespace can be
// made.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "libs/hosted/native/NatNetns_test.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/Framebuffer.h"

namespace qorSvr::rfb6sendfail {
namespace {

using hosted::test::NatNetwork;

// Where the pointer rests, inside the terminal; the capture has no sprite
// for it.
constexpr int kPointerX = 20, kPointerY = 20;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool waitFor(const std::function<bool()>& done, int seconds) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; sleepMs(50))
    if (done()) return true;
  return done();
}

long differingOutsideThePointer(const refviewer::Framebuffer& fb, const Capture& c) {
  if (fb.width() != c.width || fb.height() != c.height) return long(c.width) * c.height + 1;
  long n = 0;
  for (int y = 0; y < c.height; y++)
    for (int x = 0; x < c.width; x++)
      if (std::abs(x - kPointerX) > 32 || std::abs(y - kPointerY) > 32)
        n += (fb.at(x, y) & 0xFFFFFF) != c.at(x, y);
  return n;
}

TEST(ServeRfb6SendFailureTest, SendsAFilterRefusesForAMomentLeaveTheSessionRunning) {
  NatNetwork net(false);
  if (!net.ok()) GTEST_SKIP() << net.whyNot();
  // Everything this test starts lives in the namespace, on its loopback.
  NatNetwork::Enter inside(net, NatNetwork::kServer);
  ASSERT_TRUE(inside.ok());
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  RunProgram keys;
  Server server(x, {"StartUI=0"}, freePort(),
                {"SecurityTypes=None", "Encryption=RA4_128", "Authentication=None",
                 "RsaPrivateKeyFile=" + keys.dir() + "/private.key"});
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();

  // After the viewer's Return (typed after its first frame) the terminal
  // says so and keeps changing until told to go on, then changes a while
  // longer and stays still.
  RunProgram term;
  const std::string mark = term.dir() + "/mark", go = term.dir() + "/go";
  term.env = {{"DISPLAY", x.name()}};
  term.start("/usr/bin/xterm",
             {"-geometry", "30x4+0+0", "-e", "sh", "-c",
              "read line; touch " + mark + "; i=0; while [ ! -e " + go +
                  " ]; do echo during $i; i=$((i+1)); sleep 0.05; done; i=0; while [ $i -lt 50 ]; "
                  "do echo after $i; i=$((i+1)); sleep 0.02; done; sleep 600"});
  ASSERT_EQ(runOn(x.name(), "/usr/bin/xdotool",
                  {"mousemove", std::to_string(kPointerX), std::to_string(kPointerY)}),
            0);
  ASSERT_TRUE(waitFor(
      [&] {
        std::optional<Capture> c = captureScreen(x.name());
        return c && c->at(100, 20) == 0xFFFFFF;
      },
      60))
      << term.err();

  RunProgram viewer;
  const std::string ppm = viewer.dir() + "/screen.ppm";
  viewer.start(REFVIEWER_PATH, {"-proto", "6.0", "-transport", "sctp", "-suite", "RA4_128", "-key",
                                "0xff0d", "-idle", "8000", "-timeout", "90000", "-ppm", ppm,
                                "127.0.0.1:" + std::to_string(server.port())});
  ASSERT_TRUE(waitFor([&] { return exists(mark); }, 90)) << viewer.err() << server.run.err();

  // While the screen changes, every datagram either end sends is refused.
  std::string table;
  ASSERT_TRUE(net.dropUdpWhere(NatNetwork::kServer, "output", "", &table));
  bool refused = server.run.waitForStderr("datagrams lost until a send succeeds", 30);
  sleepMs(1500);
  ASSERT_TRUE(net.removeDropTable(NatNetwork::kServer, table));
  std::ofstream(go).put('\n');
  EXPECT_TRUE(refused) << server.run.err();

  ASSERT_EQ(viewer.wait(180), 0) << viewer.out() << viewer.err() << "\n" << server.run.err();
  EXPECT_EQ(server.run.err().find("Transport error"), std::string::npos) << server.run.err();
  // The picture is the still screen, which came after the filter went.
  refviewer::Framebuffer picture;
  ASSERT_TRUE(picture.loadPpm(ppm)) << viewer.out();
  std::optional<Capture> c = captureScreen(x.name());
  ASSERT_TRUE(c);
  EXPECT_EQ(differingOutsideThePointer(picture, *c), 0) << viewer.out();
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace qorSvr::rfb6sendfail
