#include "kqcore/base/io/FdSelectManager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Timer.h"

namespace {

using Log = std::vector<std::string>;

// Logs every call as "<name>.<kind>" and runs the optional hooks.
class TestHandler : public io::FdHandler {
 public:
  TestHandler(std::string name, Log* log, int fd = -1)
      : FdHandler(fd, false), name(name), log(log) {}
  void readable() override {
    log->push_back(name + ".read");
    if (onRead) onRead();
  }
  void writable() override {
    log->push_back(name + ".write");
    if (onWrite) onWrite();
  }
  void fdManagerDestroyed() override { log->push_back(name + ".destroyed"); }

  std::string name;
  Log* log;
  std::function<void()> onRead, onWrite;
};

struct TestTimer : plat::Timer::Callback {
  TestTimer(std::string name, Log* log) : name(name), log(log), timer(this) {}
  bool handleTimeout(plat::Timer*) override {
    log->push_back(name + ".timer");
    if (onTimeout) onTimeout();
    return false;
  }
  std::string name;
  Log* log;
  std::function<void()> onTimeout;
  plat::Timer timer;
};

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void fill() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  int r() const { return fds[0]; }
  int w() const { return fds[1]; }
  int fds[2];
};

// Generous bound for a pass that should not wait at all.
constexpr int kLongMs = 20000;

class FdSelectManagerTest : public ::testing::Test {
 protected:
  // Two handlers ordered by address, so that dispatch order is predictable.
  void makePair(const char* lowName, const char* highName, int lowFd = -1, int highFd = -1) {
    a = std::make_unique<TestHandler>("a", &log);
    b = std::make_unique<TestHandler>("b", &log);
    TestHandler* low = a.get() < b.get() ? a.get() : b.get();
    TestHandler* high = a.get() < b.get() ? b.get() : a.get();
    low->name = lowName;
    low->fd = lowFd;
    high->name = highName;
    high->fd = highFd;
    lowH = low;
    highH = high;
    mgr.registerHandler(low, true);
    mgr.registerHandler(high, true);
  }
  void TearDown() override {
    for (TestHandler* h : {lowH, highH})
      if (h) {
        mgr.setInterest(h, false, false, false, false, false);
        mgr.registerHandler(h, false);
      }
  }

  // The manager goes first, so that it never sees a destroyed handler.
  Log log;
  std::unique_ptr<TestHandler> a, b;
  io::FdSelectManager mgr;
  TestHandler* lowH = nullptr;
  TestHandler* highH = nullptr;
};

TEST_F(FdSelectManagerTest, IsTheThreadsCurrentLoopAndOwnsItsTimers) {
  EXPECT_EQ(io::FdManager::current(), &mgr);
  EXPECT_EQ(plat::TimerManager::current(), &mgr.timerManager());
}

TEST_F(FdSelectManagerTest, PassRunsTimersThenReadsThenWrites) {
  Pipe in, out;
  in.fill();
  makePair("low", "high", in.r(), in.r());
  TestHandler writer("writer", &log, out.w());
  mgr.registerHandler(&writer, true);
  mgr.setInterest(lowH, true, false, false, false, false);
  mgr.setInterest(highH, true, false, false, false, false);
  mgr.setInterest(&writer, false, true, false, false, false);
  TestTimer t("t", &log);
  t.timer.start(0);

  EXPECT_TRUE(mgr.processEvents(kLongMs));
  EXPECT_EQ(log, (Log{"t.timer", "high.read", "low.read", "writer.write"}));
  mgr.setInterest(&writer, false, false, false, false, false);
  mgr.registerHandler(&writer, false);
}

TEST_F(FdSelectManagerTest, QueuedWorkRunsInThisPassWhenItsTurnIsStillToCome) {
  makePair("low", "high");
  TestTimer t("t", &log);
  // A read queued from a timer and a write queued from a read run in this
  // pass; a read queued from a write waits for the next, which does not block.
  t.onTimeout = [&] { mgr.markReadable(lowH); };
  lowH->onRead = [&] { mgr.markWritable(highH); };
  highH->onWrite = [&] {
    highH->onWrite = nullptr;
    mgr.markReadable(highH);
  };
  t.timer.start(0);
  EXPECT_TRUE(mgr.processEvents(kLongMs));
  EXPECT_EQ(log, (Log{"t.timer", "low.read", "high.write"}));
  log.clear();
  EXPECT_TRUE(mgr.processEvents(kLongMs));  // bounded by the wake timer
  EXPECT_EQ(log, (Log{"high.read"}));
  log.clear();
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_TRUE(log.empty());
}

TEST_F(FdSelectManagerTest, SelfMarkingHandlerRunsEveryPassWithoutWaiting) {
  makePair("low", "high");
  int runs = 0;
  highH->onRead = [&] {
    if (++runs < 3) mgr.markReadable(highH);
  };
  mgr.markReadable(highH);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(mgr.processEvents(-1));
  EXPECT_EQ(runs, 3);
}

TEST_F(FdSelectManagerTest, InterestAndRegistrationDecideWhoHearsTheDescriptor) {
  Pipe p;
  p.fill();
  // Sharing one readable descriptor: only "high" wants it, both are queued.
  makePair("low", "high", p.r(), p.r());
  mgr.setInterest(highH, true, false, false, false, false);
  EXPECT_TRUE(mgr.processEvents(kLongMs));
  EXPECT_EQ(log, (Log{"high.read", "low.read"}));

  // Without any interest the descriptor is not watched, but code may still
  // mark the handler.
  log.clear();
  mgr.setInterest(highH, false, false, false, false, false);
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_TRUE(log.empty());
  mgr.markReadable(lowH);
  EXPECT_TRUE(mgr.processEvents(kLongMs));
  EXPECT_EQ(log, (Log{"low.read"}));

  // An unregistered handler gets nothing even when its bit is set.
  log.clear();
  TestHandler outsider("outsider", &log, p.r());
  mgr.setInterest(&outsider, true, false, false, false, false);
  EXPECT_TRUE(mgr.processEvents(kLongMs));
  EXPECT_EQ(log, (Log{"high.read", "low.read"}));
  mgr.setInterest(&outsider, false, false, false, false, false);
}

TEST_F(FdSelectManagerTest, RemovedOrUninterestedHandlersAreNotCalledLater) {
  makePair("low", "high");
  highH->onRead = [&] { mgr.registerHandler(lowH, false); };
  mgr.markReadable(lowH);
  mgr.markReadable(highH);
  EXPECT_TRUE(mgr.processEvents(kLongMs));
  EXPECT_EQ(log, (Log{"high.read"}));
  EXPECT_FALSE(mgr.isRegistered(lowH));
  mgr.registerHandler(lowH, true);

  // Interest dropped during the pass takes a queued write away.
  log.clear();
  highH->onRead = [&] { mgr.setInterest(lowH, false, false, false, false, false); };
  mgr.markReadable(highH);
  mgr.markWritable(lowH);
  EXPECT_TRUE(mgr.processEvents(kLongMs));
  EXPECT_EQ(log, (Log{"high.read"}));

  // setWriteReady queues without waking; false takes it back.
  log.clear();
  mgr.setWriteReady(lowH, true);
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_EQ(log, (Log{"low.write"}));
  log.clear();
  mgr.setWriteReady(lowH, true);
  mgr.setWriteReady(lowH, false);
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_TRUE(log.empty());
}

TEST_F(FdSelectManagerTest, UnregisteredHandlerLeavesNoInterestBehind) {
  Pipe p;
  makePair("low", "high", p.r(), p.w());
  mgr.setInterest(lowH, true, false, true, false, false);
  mgr.setInterest(highH, false, true, false, false, false);
  // A handler that leaves may be freed at once: select() must never see
  // its descriptor again, whatever interest it forgot to drop.
  mgr.registerHandler(lowH, false);
  mgr.registerHandler(highH, false);
  for (TestHandler* h : {lowH, highH}) {
    EXPECT_FALSE(mgr.wantsRead(h));
    EXPECT_FALSE(mgr.wantsWrite(h));
    EXPECT_FALSE(mgr.wantsExcept(h));
  }
  p.fill();
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_TRUE(log.empty());
}

TEST_F(FdSelectManagerTest, ThrowingHandlerDoesNotLoseTheOtherEventsOfThePass) {
  makePair("low", "high");
  TestHandler writer("writer", &log);
  mgr.registerHandler(&writer, true);
  highH->onRead = [&] { throw plat::Exception("boom"); };
  mgr.markReadable(highH);
  mgr.markReadable(lowH);  // e.g. input left in a transport's buffer
  mgr.setWriteReady(&writer, true);
  EXPECT_THROW(mgr.processEvents(kLongMs), plat::Exception);
  EXPECT_EQ(log, (Log{"high.read"}));

  log.clear();
  highH->onRead = nullptr;
  EXPECT_TRUE(mgr.processEvents(kLongMs));  // does not wait
  EXPECT_EQ(log, (Log{"low.read", "writer.write"}));
  log.clear();
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_TRUE(log.empty());
  mgr.registerHandler(&writer, false);
}

TEST_F(FdSelectManagerTest, ThrowingTimerDoesNotLoseQueuedHandlersOrTimers) {
  makePair("low", "high");
  TestTimer bad("bad", &log), good("good", &log);
  bad.onTimeout = [] { throw plat::Exception("boom"); };
  bad.timer.start(0);
  good.timer.start(0);
  mgr.setWriteReady(lowH, true);
  EXPECT_THROW(mgr.processEvents(kLongMs), plat::Exception);
  EXPECT_EQ(log, (Log{"bad.timer"}));
  log.clear();
  EXPECT_TRUE(mgr.processEvents(kLongMs));
  EXPECT_EQ(log, (Log{"good.timer", "low.write"}));
}

TEST_F(FdSelectManagerTest, DescriptorsBeyondSelectAreRefused) {
  makePair("low", "high", -1, FD_SETSIZE);
  for (auto interest : {std::array<bool, 4>{true, false, false, false},
                        std::array<bool, 4>{false, true, false, false},
                        std::array<bool, 4>{false, false, true, false},
                        std::array<bool, 4>{false, false, false, true}}) {
    try {
      mgr.setInterest(highH, interest[0], interest[1], interest[2], interest[3], false);
      FAIL() << "descriptor " << FD_SETSIZE << " accepted";
    } catch (plat::SystemException& e) {
      EXPECT_EQ(e.getErrno(), EMFILE);
      EXPECT_NE(std::string(e.str()).find("1024"), std::string::npos) << e.str();
    }
  }
  EXPECT_FALSE(mgr.wantsRead(highH));
  EXPECT_FALSE(mgr.wantsWrite(highH));
  EXPECT_FALSE(mgr.wantsExcept(highH));

  // Registered without interest it still receives what code queues, and a
  // handler without a descriptor may want reading (it is left out of the wait).
  mgr.setInterest(highH, false, false, false, false, true);
  mgr.setInterest(lowH, true, true, true, false, false);
  EXPECT_TRUE(mgr.wantsRead(lowH));
  mgr.markReadable(highH);
  EXPECT_TRUE(mgr.processEvents(kLongMs));
  EXPECT_EQ(log, (Log{"high.read"}));
  // A descriptor that grew past the limit after its interest was set is
  // still kept out of select().
  lowH->fd = FD_SETSIZE + 5;
  log.clear();
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_TRUE(log.empty());
}

TEST_F(FdSelectManagerTest, TimerBoundsTheWait) {
  TestTimer t("t", &log);
  // Read the clock before arming: a stall between the two must not shorten
  // the measured wait.
  plat::Time start = plat::getMonoTime();
  t.timer.start(30);
  EXPECT_TRUE(mgr.processEvents(-1));
  EXPECT_GE(plat::getMonoTime() - start, 30 * plat::kTimeUnitsPerMs);
  EXPECT_EQ(log, (Log{"t.timer"}));
  // A shorter caller's time-out wins and does not count as bounded by a timer.
  log.clear();
  t.timer.start(100000);
  EXPECT_FALSE(mgr.processEvents(1));
  EXPECT_TRUE(log.empty());
}

void onSignal(int) {}

TEST_F(FdSelectManagerTest, SignalEndsTheWaitAndQueuedWorkStillRuns) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Pipe p;
  makePair("low", "high", p.r(), -1);
  mgr.setInterest(lowH, true, false, false, false, false);
  mgr.setWriteReady(highH, true);  // queued without waking the loop

  std::atomic<bool> done{false};
  pthread_t self = pthread_self();
  std::thread sender([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      usleep(5000);
    }
  });
  bool r = mgr.processEvents(-1);
  done = true;
  sender.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(r);
  EXPECT_EQ(log, (Log{"high.write"}));
}

TEST(FdManagerLifeTest, DestructionTellsEveryHandlerAndRestoresThePrevious) {
  Log log;
  io::FdSelectManager outer;
  auto a = std::make_unique<TestHandler>("a", &log);
  auto b = std::make_unique<TestHandler>("b", &log);
  TestHandler* high = a.get() < b.get() ? b.get() : a.get();
  {
    io::FdSelectManager inner(true);
    EXPECT_EQ(io::FdManager::current(), &inner);
    EXPECT_EQ(plat::TimerManager::current(), &inner.timerManager());
    inner.registerHandler(a.get(), true);
    inner.registerHandler(b.get(), true);
    // Waking the outer loop while the inner one is current arms the outer's
    // own wake timer, which outlives the inner loop.
    outer.wake();
  }
  EXPECT_EQ(log, (Log{high->name + ".destroyed",
                      (high == a.get() ? "b" : "a") + std::string(".destroyed")}));
  EXPECT_EQ(io::FdManager::current(), &outer);
  EXPECT_EQ(plat::TimerManager::current(), &outer.timerManager());
  log.clear();
  EXPECT_TRUE(outer.processEvents(kLongMs));
  outer.registerHandler(a.get(), true);
  outer.markReadable(a.get());
  EXPECT_TRUE(outer.processEvents(kLongMs));
  EXPECT_EQ(log, (Log{"a.read"}));
  outer.registerHandler(a.get(), false);
}

}  // namespace
