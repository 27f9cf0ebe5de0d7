// The back end's channel to an overlay that stops reading: the overlay's end
// of a socket pair that nobody reads.
#include "libs/annotation/server/IPCAnnotator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "libs/annotation/server/KeptLaunches_test.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/TestCore_test.h"

namespace annotation {
namespace {

using test::KeptLaunches;

class StalledOverlayTest : public ::testing::Test {
 protected:
  StalledOverlayTest() {
    core.userHelper = &helper;
    score::setDesktopUid(uint32_t(getuid()));
  }
  ~StalledOverlayTest() override {
    worker.reset();
    if (peer >= 0) ::close(peer);
    score::resetDesktopUid();
  }
  // The channel's transport holds at most outMax bytes it could not write.
  void startWith(int outMax) {
    worker = std::make_unique<IPCAnnotator>(&core);
    worker->start();
    ASSERT_EQ(helper.launches.size(), 1u);
    int fds[2];
    iotest::socketPair(fds);
    peer = fds[1];
    os::LaunchIoPtr io(new io::FdIo(fds[0], true, false, -1, outMax));
    helper.launches[0]->launched(&helper, io);
    ASSERT_NE(worker->launcher().channel(), nullptr);
  }
  void add(uint64_t owner, int n) {
    for (int i = 0; i < n; i++)
      worker->addAnnotation(owner, kShapeLine, ShapePtr(new LineData(i, 1, i + 5, 9, 3)),
                            Timing{0, 3000}, 0xA0112233);
  }
  // What the channel's transport holds; -1 once the channel has gone.
  int buffered() {
    io::MsgIpc* channel = worker->launcher().channel();
    if (!channel || !channel->isConnected()) return -1;
    return channel->getIo()->out->bytesBuffered();
  }

  iotest::ScopedLog log{"*:iotest:100"};
  io::FdSelectManager mgr;
  score::TestCore core;
  KeptLaunches helper;
  std::unique_ptr<IPCAnnotator> worker;
  int peer = -1;
};

TEST_F(StalledOverlayTest, AFailedWriteEndsTheChannelWithOneLine) {
  // Room for a few hundred shapes once the socket is full.
  startWith(16384);
  add(1, 20000);
  EXPECT_EQ(buffered(), -1) << "the channel has gone";
  EXPECT_FALSE(worker->isAvailable());
  auto& lines = iotest::CaptureDest::instance();
  EXPECT_EQ(lines.count("IPCAnnotator", "Unable to write"), 1);
  EXPECT_EQ(lines.count("IPCAnnotator", "already in msg"), 0);

  // A new overlay is asked for, and this one sees its end.
  EXPECT_TRUE(iotest::runUntil(mgr, [&] { return worker->launcher().isRetrying(); }));
  char buf[65536];
  ssize_t n;
  while ((n = ::read(peer, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0);
}

TEST_F(StalledOverlayTest, OneViewerFillsOnlyItsOwnShareOfTheChannel) {
  startWith(-1);
  add(1, 200000);
  int held = buffered();
  ASSERT_GT(held, 0) << "the socket is full";
  // Each shape is well under 100 bytes on the channel.
  EXPECT_LT(held, int(IPCAnnotator::kMaxInFlightPerViewer) * 100);
  add(1, 10);
  EXPECT_EQ(buffered(), held) << "dropped";

  add(2, 1);
  EXPECT_GT(buffered(), held) << "another viewer's shape still goes";
  auto& lines = iotest::CaptureDest::instance();
  EXPECT_EQ(lines.count("IPCAnnotator", "dropping shapes"), 1);
  EXPECT_EQ(lines.count("IPCAnnotator", "Unable to write"), 0);

  // Once the overlay reads again, the viewer's shapes go again.
  char buf[65536];
  ASSERT_TRUE(iotest::runUntil(
      mgr,
      [&] {
        while (::recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        return buffered() == 0;
      },
      20000, 5));
  add(1, 1);
  EXPECT_TRUE(
      iotest::runUntil(mgr, [&] { return ::recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0; }));
  EXPECT_TRUE(worker->launcher().channel()->isConnected());
}

}  // namespace
}  // namespace annotation
