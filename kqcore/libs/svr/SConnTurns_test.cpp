// A viewer that sends without a pause shares the server's event loop: each
// turn handles a share of its messages and then the other viewers'.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "kqcore/libs/svr/ServerFixture_test.h"

namespace svr::test {
namespace {

TEST_F(ServerTest, AViewerThatNeverPausesLeavesEachTurnToTheOthers) {
  // Over TCP, whose buffers take thousands of small messages at once, each
  // sent as it is written.
  int fds[2];
  ASSERT_TRUE(iotest::tcpLoopbackPair(fds));
  int one = 1;
  ASSERT_EQ(setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
  server->addClient(new NamedFdIo(fds[0], "", ""));
  auto flooder = std::make_unique<refviewer::Viewer>(fds[1], true);
  flooder->setTimeoutMs(10000);
  ASSERT_EQ(step([&] { flooder->handshake(refviewer::ViewerOptions()); }), "");
  auto other = connected();
  ASSERT_TRUE(other);
  settle();
  desktop.keys.clear();

  // All of it waits on the flooder's socket before the next turn.
  const int presses = 20 * SConn::kMsgsPerTurn;
  for (int i = 0; i < presses; i++) {
    flooder->keyEvent(0x61, true);
    flooder->keyEvent(0x61, false);
  }
  // Every key event has arrived (at least 8 bytes each).
  for (int i = 0, n = 0; i < 30000 && n < 16 * presses; i++) {
    if (ioctl(fds[0], FIONREAD, &n) != 0) break;
    if (n < 16 * presses) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  other->keyEvent(0x62, true);
  other->keyEvent(0x62, false);
  auto count = [&](uint32_t keysym) {
    return std::count_if(desktop.keys.begin(), desktop.keys.end(),
                         [&](const auto& k) { return k.first == keysym; });
  };

  mgr.processEvents(0);
  EXPECT_EQ(count(0x62), 2);
  EXPECT_LT(count(0x61), 2 * presses);
  // The rest follows in later turns.
  iotest::runUntil(
      mgr, [&] { return count(0x61) == 2 * presses; }, 30000, 5);
  EXPECT_EQ(count(0x61), 2 * presses);
}

}  // namespace
}  // namespace svr::test
