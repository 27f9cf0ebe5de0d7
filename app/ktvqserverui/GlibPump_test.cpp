// The thread's event loop on GLib's default main context: what GLib waits
// for, and what reaches the handlers.
#include "app/ktvqserverui/GlibPump.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/plat/Timer.h"

namespace ui {
namespace {

// How long GLib's next poll may block (-1: without limit), and whether a
// source is ready at once.
int glibWaitMs(bool* ready = nullptr) {
  GMainContext* ctx = g_main_context_default();
  g_main_context_acquire(ctx);
  int priority = 0;
  gboolean isReady = g_main_context_prepare(ctx, &priority);
  GPollFD fds[64];
  int timeout = 0;
  g_main_context_query(ctx, priority, &timeout, fds, 64);
  g_main_context_release(ctx);
  if (ready) *ready = isReady;
  return timeout;
}

// Blocking iterations until `done` (a timeout source keeps a broken loop
// from waiting for ever); false when it never came.
template <class Done>
bool iterateUntil(Done done) {
  bool late = false;
  unsigned guard = g_timeout_add_seconds(
      60, [](void* flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &late);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(guard);
  return done();
}

struct Probe : io::FdHandler {
  Probe(io::FdManager& m, int fd) : io::FdHandler(fd, false), mgr(m) {
    mgr.registerHandler(this, true);
  }
  ~Probe() override { mgr.registerHandler(this, false); }
  void want(bool read, bool write) {
    reading = read;
    mgr.setInterest(this, read, write, false, false, false);
  }
  void readable() override {
    depth++;
    maxDepth = std::max(maxDepth, depth);
    char c;
    if (fd >= 0 && ::read(fd, &c, 1) == 1) bytes++;
    reads++;
    if (onRead) onRead();
    depth--;
  }
  void writable() override {
    writes++;
    want(reading, false);
  }
  io::FdManager& mgr;
  bool reading = false;
  int reads = 0, writes = 0, bytes = 0, depth = 0, maxDepth = 0;
  std::function<void()> onRead;
};

struct Counting : plat::Timer::Callback {
  bool handleTimeout(plat::Timer*) override { return ++fired, false; }
  int fired = 0;
};

class GlibPumpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  void TearDown() override {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST_F(GlibPumpTest, AnIdleLoopLetsGlibWaitWithoutLimit) {
  GlibPump pump;
  Probe probe(pump, fds[0]);
  probe.want(true, false);
  EXPECT_EQ(pump.watchedCount(), 1u);
  bool ready = true;
  EXPECT_EQ(glibWaitMs(&ready), -1);
  EXPECT_FALSE(ready);
  probe.want(false, false);
  EXPECT_EQ(pump.watchedCount(), 0u);
}

TEST_F(GlibPumpTest, TheNextTimerIsGlibsTimeoutAndRunsWhenDue) {
  GlibPump pump;
  Counting cb;
  plat::Timer far(&cb), near(&cb);
  far.start(60000);
  int ms = glibWaitMs();
  EXPECT_GT(ms, 50000);
  EXPECT_LE(ms, 60000);
  near.start(30);
  ms = glibWaitMs();
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 30);
  EXPECT_TRUE(iterateUntil([&] { return cb.fired == 1; }));
  EXPECT_TRUE(far.isArmed());
  far.stop();
}

TEST_F(GlibPumpTest, ReadyDescriptorsAndQueuedWorkReachTheirHandlers) {
  GlibPump pump;
  Probe probe(pump, fds[0]);
  probe.want(true, false);
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  EXPECT_TRUE(iterateUntil([&] { return probe.bytes == 2; }));

  // Writable once asked for, then no more.
  probe.want(true, true);
  EXPECT_TRUE(iterateUntil([&] { return probe.writes == 1; }));
  EXPECT_EQ(glibWaitMs(), -1);
  EXPECT_EQ(probe.writes, 1);

  // Code that queues a call makes the next wait a poll.
  int reads = probe.reads;
  pump.markReadable(&probe);
  bool ready = false;
  EXPECT_EQ(glibWaitMs(&ready), 0);
  EXPECT_TRUE(iterateUntil([&] { return probe.reads == reads + 1; }));

  // The peer gone reads as readable too.
  ::close(fds[1]);
  fds[1] = -1;
  reads = probe.reads;
  EXPECT_TRUE(iterateUntil([&] { return probe.reads > reads; }));
  probe.want(false, false);
}

// A callback that runs a main loop of its own (a modal dialog) is not
// entered again from it, and the loop goes on once it returns.
TEST_F(GlibPumpTest, AMainLoopRunFromACallbackLeavesTheLoopUntilItReturns) {
  GlibPump pump;
  Probe probe(pump, fds[0]);
  probe.want(true, false);
  int nested = 0;
  probe.onRead = [&] {
    if (nested++) return;
    ASSERT_EQ(::write(fds[1], "c", 1), 1);
    for (int i = 0; i < 5; i++) g_main_context_iteration(nullptr, FALSE);
  };
  ASSERT_EQ(::write(fds[1], "a", 1), 1);
  EXPECT_TRUE(iterateUntil([&] { return probe.bytes == 2; }));
  EXPECT_EQ(probe.maxDepth, 1);
  EXPECT_EQ(pump.watchedCount(), 1u);
  EXPECT_EQ(glibWaitMs(), -1);
  probe.want(false, false);
}

TEST_F(GlibPumpTest, AHandlerGivenAnotherDescriptorIsWatchedOnThatOne) {
  GlibPump pump;
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, other), 0);
  Probe probe(pump, fds[0]);
  probe.want(true, false);
  probe.fd = other[0];
  ASSERT_EQ(::write(other[1], "x", 1), 1);
  EXPECT_TRUE(iterateUntil([&] { return probe.bytes == 1; }));
  probe.want(false, false);
  probe.fd = -1;
  ::close(other[0]);
  ::close(other[1]);
}

}  // namespace
}  // namespace ui
