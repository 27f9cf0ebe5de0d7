/*
 * Drives the terminal monitor with a fake console query and a real select loop, once with a
 * missing attribute file and once with an ordinary file in its place. Tests set consoleVt, then
 * run the loop or call check(), and read the reported numbers from Changes. The loop must exist
 * before the monitor, which registers with it.
 */
#include "kqcore/base/os/VtMonitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace os {
namespace {

int consoleVt = 2;
int queryConsole() {
  return consoleVt;
}

struct Changes : VtMonitor::Callback {
  void activeVtChanged(int vt) override { seen.push_back(vt); }
  std::vector<int> seen;
};

class VtMonitorTest : public ::testing::Test {
 protected:
  // consoleVt is global, so a value left by one test would otherwise become the next one's
  // starting terminal.
  void SetUp() override { consoleVt = 2; }
  // Loop passes until `n` changes have been reported (at most 30 s).
  void pumpUntil(size_t n) {
    for (int i = 0; i < 3000 && changes.seen.size() < n; i++) loop.processEvents(10);
  }

  io::FdSelectManager loop;
  Changes changes;
};

TEST_F(VtMonitorTest, PollsWithoutTheNoticeFile) {
  TestLogCapture::Route route("virtualTerminal:oscap:100");
  plat::FileTestDir dir;
  VtMonitor monitor(&changes, 10, (dir / "no-such-file").c_str(), &queryConsole);
  EXPECT_TRUE(monitor.isPolling());
  EXPECT_EQ(monitor.activeVt(), 2);
  EXPECT_EQ(TestLogCapture::instance().count("virtualTerminal: Polling for virtual terminal."), 1);
  consoleVt = 7;
  pumpUntil(1);
  consoleVt = 2;
  pumpUntil(2);
  EXPECT_EQ(changes.seen, (std::vector<int>{7, 2}));
  // Polling goes on without logging again.
  for (int i = 0; i < 5; i++) loop.processEvents(20);
  // The number has stayed at 2, so these extra polls must report nothing.
  EXPECT_EQ(changes.seen.size(), 2u);
  EXPECT_EQ(TestLogCapture::instance().count("Polling"), 1);
}

TEST_F(VtMonitorTest, NoticeFileIsWatchedAndCheckReportsOnlyChanges) {
  plat::FileTestDir dir;
  std::string path = dir.write("active", "tty2\n");
  {
    VtMonitor monitor(&changes, 10, path.c_str(), &queryConsole);
    EXPECT_FALSE(monitor.isPolling());
    EXPECT_TRUE(loop.wantsExcept(loop.handlers().back()));
    // Equal to the number remembered at construction, hence no callback.
    EXPECT_EQ(monitor.check(), 2);
    EXPECT_TRUE(changes.seen.empty());
    consoleVt = 5;
    EXPECT_EQ(monitor.check(), 5);
    EXPECT_EQ(monitor.check(), 5);
    EXPECT_EQ(changes.seen, std::vector<int>{5});
  }
  // The inner scope has destroyed the monitor, which must have removed its handler from the loop.
  EXPECT_TRUE(loop.handlers().empty());
}

}  // namespace
}  // namespace os
