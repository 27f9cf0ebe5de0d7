/*
 * Runs the pipe kicker against a real select loop on the test's own thread, first directly through
 * io::FdKicker and then as the pipe under plat::Kicker. A kicker registers with the loop that is
 * current when it is built, so the tests create the manager first. Kicks put bytes in the pipe,
 * and processEvents carries them to a counting callback. The call counts therefore show both lost
 * and duplicated wake-ups.
 */
#include "kqcore/base/io/FdKicker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/plat/Kicker.h"
#include "kqcore/base/plat/Thread.h"
#include "kqcore/base/plat/Time.h"

namespace {

constexpr int kKickerLongMs = 20000;

// Reads one byte at a time, committing each, until the stream runs dry.
struct ByteReader : io::FdKickerCallback {
  // The loop has no exit of its own: readU8 throws rdr::BlockException once the pipe is dry, and
  // FdKicker::readable swallows it. One delivery thus adds one to `calls` however many bytes it
  // carries.
  void kicked(io::FdKicker*, rdr::InStream& in) override {
    calls++;
    for (;;) {
      bytes.push_back(in.readU8());
      in.setCheckpoint();
    }
  }
  int calls = 0;
  std::vector<int> bytes;
};

struct Draining : io::FdKickerCallback {
  void kicked(io::FdKicker* k, rdr::InStream&) override {
    calls++;
    k->drain();
  }
  int calls = 0;
};

TEST(FdKickerTest, EveryByteReachesTheCallbackInOneCall) {
  io::FdSelectManager mgr;
  ByteReader reader;
  io::FdKicker kicker(&reader);
  ASSERT_EQ(mgr.handlers().size(), 1u);
  // FdHandler is a private base of FdKicker, so the handler is reached through the manager's set.
  io::FdHandler* h = *mgr.handlers().begin();
  EXPECT_EQ(h->fd, kicker.readFd());
  EXPECT_TRUE(mgr.wantsRead(h));
  EXPECT_FALSE(mgr.wantsWrite(h));
  EXPECT_FALSE(kicker.hasPending());
  kicker.kick(300);  // low 8 bits: 44
  for (int i = 1; i < 10; i++) kicker.kick(i);
  // Asking pulls the bytes out of the pipe but must not cost the wake-up.
  EXPECT_TRUE(kicker.hasPending());
  EXPECT_TRUE(kicker.hasPending());
  // The first hasPending read all ten bytes into the kicker's buffer, leaving nothing in the pipe
  // for select to report. Only the call it queued with markReadable makes this pass deliver them.
  EXPECT_TRUE(mgr.processEvents(kKickerLongMs));
  EXPECT_EQ(reader.calls, 1);
  EXPECT_EQ(reader.bytes, (std::vector<int>{44, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(kicker.hasPending());
  // Nothing is delivered twice.
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_EQ(reader.calls, 1);
  kicker.kick(7);
  EXPECT_TRUE(mgr.processEvents(kKickerLongMs));
  EXPECT_EQ(reader.calls, 2);
  EXPECT_EQ(reader.bytes.back(), 7);
  EXPECT_EQ(reader.bytes.size(), 11u);
}

TEST(FdKickerTest, DrainEmptiesThePipeWithoutBlocking) {
  io::FdSelectManager mgr;
  Draining cb;
  io::FdKicker kicker(&cb);
  kicker.drain();  // empty: returns at once
  for (int i = 0; i < 10000; i++) kicker.kick(i);
  EXPECT_TRUE(kicker.hasPending());
  // The 10000 bytes are already buffered by hasPending, so drain skips them in steps of 4096, 4096
  // and 1808, then finds the pipe empty and returns.
  kicker.drain();
  EXPECT_FALSE(kicker.hasPending());
  char c;
  EXPECT_EQ(read(kicker.readFd(), &c, 1), -1);  // non-blocking and empty
  EXPECT_EQ(errno, EAGAIN);
  // The call queued by hasPending is still pending here; readable finds no byte left and returns
  // before reaching the callback.
  mgr.processEvents(0);
  EXPECT_EQ(cb.calls, 0);  // nothing left to hand over
}

TEST(FdKickerTest, PipeIsCloseOnExecAndClosedWithTheKicker) {
  io::FdSelectManager mgr;
  Draining cb;
  int r, w;
  {
    io::FdKicker kicker(&cb);
    r = kicker.readFd();
    w = kicker.writeFd();
    EXPECT_TRUE(fcntl(r, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(w, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(w, F_GETFL) & O_NONBLOCK);
  }
  // A closed descriptor makes fcntl fail. This holds only while nothing opens a file in between,
  // since the number could be reused.
  EXPECT_EQ(fcntl(r, F_GETFD), -1);
  EXPECT_EQ(fcntl(w, F_GETFD), -1);
  EXPECT_TRUE(mgr.handlers().empty());
}

TEST(FdKickerTest, KickerMayOutliveItsManager) {
  Draining cb;
  std::unique_ptr<io::FdKicker> kicker;
  {
    io::FdSelectManager mgr;
    kicker = std::make_unique<io::FdKicker>(&cb);
    EXPECT_EQ(mgr.handlers().size(), 1u);
  }
  // The manager's destructor cleared the kicker's manager pointer, but both pipe ends are still
  // open, so the write has a reader.
  kicker->kick();
  kicker.reset();  // touches no manager (ASan would tell)
}

// Counts wake-ups; optionally kicks itself again from inside the call.
struct CountingKickee : plat::Kickee {
  void kicked(plat::Kicker* k) override {
    calls++;
    EXPECT_TRUE(pthread_equal(pthread_self(), owner));
    if (kickAgain) {
      // Cleared before the kick so that the second call does not kick again and the test ends
      // after two.
      kickAgain = false;
      k->kick();
    }
  }
  pthread_t owner = pthread_self();
  std::atomic<int> calls{0};
  bool kickAgain = false;
};

struct KickingRunner : plat::ThreadRunner {
  KickingRunner(plat::Kicker& k, int n, int delayMs = 0) : kicker(k), n(n), delayMs(delayMs) {}
  void run(plat::Thread*) override {
    if (delayMs) plat::sleepMs(delayMs);
    for (int i = 0; i < n; i++) kicker.kick();
  }
  plat::Kicker& kicker;
  int n;
  int delayMs;
};

TEST(KickerOverPipeTest, TenKicksFromAnotherThreadGiveOneWakeUp) {
  io::FdSelectManager mgr;
  CountingKickee kickee;
  plat::Kicker kicker(&kickee);
  KickingRunner runner(kicker, 10);
  plat::Thread t("kicker-10", &runner);
  t.start();
  // Joining first puts all ten kicks before the pass, so the single wake-up does not depend on
  // thread timing.
  t.join();
  EXPECT_TRUE(mgr.processEvents(kKickerLongMs));
  EXPECT_EQ(kickee.calls, 1);
  EXPECT_FALSE(mgr.processEvents(0));
  EXPECT_EQ(kickee.calls, 1);
}

TEST(KickerOverPipeTest, BlockedLoopWakesOnAKick) {
  io::FdSelectManager mgr;
  CountingKickee kickee;
  plat::Kicker kicker(&kickee);
  // The 50 ms delay normally lets this thread enter its wait before the kick arrives.
  KickingRunner runner(kicker, 1, 50);
  plat::Thread t("kicker-late", &runner);
  t.start();
  // Whether the kick comes before or during the wait, the pass ends with it.
  plat::Time start = plat::getMonoTime();
  EXPECT_TRUE(mgr.processEvents(-1));
  EXPECT_LT(plat::getMonoTime() - start, kKickerLongMs * plat::kTimeUnitsPerMs);
  EXPECT_EQ(kickee.calls, 1);
  t.join();
}

TEST(KickerOverPipeTest, KickDuringTheCallGivesAnotherCall) {
  io::FdSelectManager mgr;
  CountingKickee kickee;
  kickee.kickAgain = true;
  plat::Kicker kicker(&kickee);
  kicker.kick();
  EXPECT_TRUE(mgr.processEvents(kKickerLongMs));
  EXPECT_EQ(kickee.calls, 1);
  // KickerPipe drains before it tells the Kicker, so a kick made inside the call writes its byte
  // after the drain and the byte survives for this pass. Draining afterwards would lose it.
  EXPECT_TRUE(mgr.processEvents(kKickerLongMs));
  EXPECT_EQ(kickee.calls, 2);
  EXPECT_FALSE(mgr.processEvents(0));
}

}  // namespace
