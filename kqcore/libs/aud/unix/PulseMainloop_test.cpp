/*
 * Drives the pa_mainloop_api table of PulseMainloop as the sound library would: events are made
 * through the table, and their callbacks note what they received in a record passed as user data.
 * Passes are run by loop.iterate, the private loop, or by manager_.processEvents, the thread's
 * own, and several tests expect the same events from both. A wait of -1 is used where an event is
 * due and 0 where nothing should happen, so an idle pass returns at once.
 */
#include "kqcore/libs/aud/unix/PulseMainloop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/libs/aud/unix/PulseDaemon_test.h"
#include "kqcore/libs/aud/unix/PulseException.h"

namespace aud {
namespace {

using namespace pulselib;

// What the library's callbacks saw, in order.
struct Calls {
  std::vector<std::string> seen;
  // One entry per I/O call only, so it can be shorter than seen.
  std::vector<int> flags;
  struct timeval tv {};
};

class PulseMainloopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The byte is never read back, so the read end stays ready for every later pass of a test.
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    // The read end has data; the write end has room.
    ASSERT_EQ(write(fds_[1], "x", 1), 1);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  static void onIo(pa_mainloop_api*, pa_io_event*, int fd, int events, void* ud) {
    auto* c = static_cast<Calls*>(ud);
    c->seen.push_back("io" + std::to_string(fd));
    c->flags.push_back(events);
  }
  static void onTime(pa_mainloop_api*, pa_time_event*, const struct timeval* tv, void* ud) {
    auto* c = static_cast<Calls*>(ud);
    c->seen.push_back("time");
    c->tv = *tv;
  }
  static void onDefer(pa_mainloop_api*, pa_defer_event*, void* ud) {
    static_cast<Calls*>(ud)->seen.push_back("defer");
  }

  // A fixture member, so it exists before the PulseMainloop a test makes and is still there after
  // that loop has gone.
  io::FdSelectManager manager_;
  int fds_[2];
};

TEST_F(PulseMainloopTest, IoInterestAndReportedFlag) {
  struct Case {
    const char* name;
    int events;
    bool onWriteEnd;
    bool read, write;
    // The one flag the callback must get, which can be less than was asked for: the write end
    // watched for input and output is only writable, so kIoOutput alone is expected.
    int flag;
  } cases[] = {
      {"input", kIoInput, false, true, false, kIoInput},
      {"hang-up only", kIoHangup, false, true, false, kIoHangup},
      {"error only", kIoError, false, true, false, kIoError},
      {"output and hang-up", kIoOutput | kIoHangup, true, false, true, kIoOutput},
      {"input and output", kIoInput | kIoOutput, true, true, true, kIoOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PulseMainloop loop;
    pa_mainloop_api* a = loop.api();
    Calls calls;
    int fd = c.onWriteEnd ? fds_[1] : fds_[0];
    // The event pointer is also the handler the manager knows, which is why e can be passed to
    // wantsRead, wantsWrite and isRegistered.
    pa_io_event* e = a->ioNew(a, fd, c.events, onIo, &calls);
    // Hang-up and error have no select set of their own: asked for alone, they show up as read
    // interest.
    EXPECT_EQ(manager_.wantsRead(e), c.read);
    EXPECT_EQ(manager_.wantsWrite(e), c.write);
    loop.iterate(-1);
    ASSERT_FALSE(calls.flags.empty());
    EXPECT_EQ(calls.flags.back(), c.flag);

    // The thread's own loop reports through the same handler.
    calls.flags.clear();
    manager_.processEvents(-1);
    ASSERT_FALSE(calls.flags.empty());
    EXPECT_EQ(calls.flags.back(), c.flag);

    // Disabled: no interest, never reported.
    a->ioEnable(e, kIoNull);
    EXPECT_FALSE(manager_.wantsRead(e) || manager_.wantsWrite(e));
    calls.flags.clear();
    loop.iterate(0);
    EXPECT_TRUE(calls.flags.empty());
    a->ioFree(e);
    EXPECT_FALSE(manager_.isRegistered(e));
  }
}

TEST_F(PulseMainloopTest, TimeEventsFireWithTheirDeadline) {
  PulseMainloop loop;
  pa_mainloop_api* a = loop.api();
  Calls calls;
  // A deadline in the past: due at once in a private pass.
  struct timeval past = {1000, 250};
  // 1000 s and 250 us after the epoch is long gone, yet the callback must be handed this very
  // deadline and not the current time.
  pa_time_event* e = a->timeNew(a, &past, onTime, &calls);
  loop.iterate(-1);
  ASSERT_EQ(calls.seen, std::vector<std::string>{"time"});
  EXPECT_EQ(calls.tv.tv_sec, 1000);
  EXPECT_EQ(calls.tv.tv_usec, 250);
  // Fired once: the library re-arms when it wants.
  loop.iterate(0);
  EXPECT_EQ(calls.seen.size(), 1u);

  // Restarted: the thread's own loop fires it too.
  a->timeRestart(e, &past);
  manager_.processEvents(-1);
  EXPECT_EQ(calls.seen.size(), 2u);

  // Restarted with null: never fires, and a private pass does not wait on it.
  struct timeval later;
  gettimeofday(&later, nullptr);
  later.tv_sec += 3600;
  // Armed an hour ahead first, so the null that follows has a pending deadline to cancel.
  a->timeRestart(e, &later);
  a->timeRestart(e, nullptr);
  loop.iterate(0);
  manager_.processEvents(0);
  EXPECT_EQ(calls.seen.size(), 2u);
  a->timeFree(e);
  EXPECT_EQ(loop.timeEventCount(), 0u);
}

TEST_F(PulseMainloopTest, DeferredEventRunsEveryPassWhileEnabled) {
  PulseMainloop loop;
  pa_mainloop_api* a = loop.api();
  Calls calls;
  pa_defer_event* e = a->deferNew(a, onDefer, &calls);
  // Nothing else is set up here, so the unlimited wait ends only because an enabled deferred event
  // counts as work that is due.
  manager_.processEvents(-1);
  manager_.processEvents(-1);
  EXPECT_EQ(calls.seen.size(), 2u);
  loop.iterate(-1);
  EXPECT_EQ(calls.seen.size(), 3u);
  // Disabling keeps the event: two passes leave the count at 3, and enabling it again brings it to
  // 4 without a new deferNew.
  a->deferEnable(e, 0);
  manager_.processEvents(0);
  loop.iterate(0);
  EXPECT_EQ(calls.seen.size(), 3u);
  a->deferEnable(e, 1);
  loop.iterate(-1);
  EXPECT_EQ(calls.seen.size(), 4u);
  a->deferFree(e);
}

// Events that take each other away during one pass.
struct Rivals {
  pa_mainloop_api* api = nullptr;
  // Both stay null until the test has made the two events; takeAway compares them with the event
  // it was called for.
  pa_defer_event* first = nullptr;
  pa_defer_event* second = nullptr;
  pa_io_event* io = nullptr;
  std::vector<std::string> seen;
};

// Disables the other deferred event, and frees the I/O event.
void takeAway(pa_mainloop_api*, pa_defer_event* self, void* ud) {
  auto* r = static_cast<Rivals*>(ud);
  r->seen.push_back("defer");
  // Works whichever event comes first: called for first it disables second, and the other way
  // round.
  if (r->first && r->second) r->api->deferEnable(self == r->first ? r->second : r->first, 0);
  if (r->io) {
    r->api->ioFree(r->io);
    // Cleared so that a second run of takeAway would not free the event twice; that run would
    // still show as another "defer".
    r->io = nullptr;
  }
}

void rivalIo(pa_mainloop_api*, pa_io_event*, int, int, void* ud) {
  static_cast<Rivals*>(ud)->seen.push_back("io");
}

TEST_F(PulseMainloopTest, EventTakenAwayByAnEarlierCallbackIsNotCalled) {
  PulseMainloop loop;
  Rivals r;
  // The table is stored before any event exists, since takeAway calls through r.api.
  pa_mainloop_api* a = r.api = loop.api();
  // Deferred events run first; which of the two is not fixed, but only one
  // may run, and the readable I/O event it frees must not run at all.
  r.io = a->ioNew(a, fds_[0], kIoInput, rivalIo, &r);
  r.first = a->deferNew(a, takeAway, &r);
  r.second = a->deferNew(a, takeAway, &r);
  loop.iterate(-1);
  // A single entry covers both rules: a second deferred call would add "defer", and a call for the
  // freed event would add "io".
  EXPECT_EQ(r.seen, std::vector<std::string>{"defer"});
  EXPECT_EQ(loop.ioEventCount(), 0u);
}

TEST_F(PulseMainloopTest, HighDescriptorIsNeverReportedAndNeverThrows) {
  struct rlimit lim {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Descriptor 1050 can exist only under a higher soft limit; 1100 leaves the numbers 1050 to 1099
  // for the duplicate.
  if (lim.rlim_cur < 1100) {
    if (lim.rlim_max < 1100) GTEST_SKIP() << "descriptor limit below 1100";
    struct rlimit raised = lim;
    raised.rlim_cur = 1100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  // Gives the lowest free number from 1050 up, beyond the 1024 that an fd_set holds. It shares the
  // pipe's read end, so it is readable: silence later means unwatched, not idle.
  int high = fcntl(fds_[0], F_DUPFD_CLOEXEC, 1050);
  // Also catches a failed fcntl, which returns -1.
  ASSERT_GE(high, 1024);
  {
    os::TestLogCapture::Route route("PulseApi:oscap:0");
    PulseMainloop loop;
    pa_mainloop_api* a = loop.api();
    Calls calls;
    // The thread's select() loop refuses it; that must not unwind into the
    // library.
    pa_io_event* e = a->ioNew(a, high, kIoInput, onIo, &calls);
    EXPECT_EQ(os::TestLogCapture::instance().count("Cannot watch descriptor"), 1);
    loop.iterate(0);
    EXPECT_TRUE(calls.seen.empty());
    // ioNew still gave an event to free, although the manager never took the descriptor.
    a->ioFree(e);
  }
  close(high);
  // The limit belongs to the whole process, so later tests would otherwise run with the raised
  // one.
  if (lim.rlim_cur < 1100) setrlimit(RLIMIT_NOFILE, &lim);
}

// Shared by the three destroy callbacks and kept outside the test, so it is set to 0 before use.
int destroyed = 0;
void countIoDestroy(pa_mainloop_api*, pa_io_event*, void*) {
  destroyed++;
}
void countTimeDestroy(pa_mainloop_api*, pa_time_event*, void*) {
  destroyed++;
}
void countDeferDestroy(pa_mainloop_api*, pa_defer_event*, void*) {
  destroyed++;
}

TEST_F(PulseMainloopTest, DestructionFreesWhatTheLibraryLeft) {
  destroyed = 0;
  // Declared outside the block so that the manager can be asked about the event after the loop is
  // gone.
  pa_io_event* io = nullptr;
  {
    PulseMainloop loop;
    pa_mainloop_api* a = loop.api();
    Calls calls;
    io = a->ioNew(a, fds_[0], kIoInput, onIo, &calls);
    a->ioSetDestroy(io, countIoDestroy);
    // Long past, but no pass runs in this block, so the timer is still armed when the loop is
    // destroyed.
    struct timeval tv = {1, 0};
    a->timeSetDestroy(a->timeNew(a, &tv, onTime, &calls), countTimeDestroy);
    a->deferSetDestroy(a->deferNew(a, onDefer, &calls), countDeferDestroy);
  }
  // One call for each kind of event: I/O, time and deferred.
  EXPECT_EQ(destroyed, 3);
  EXPECT_FALSE(manager_.isRegistered(io));
  // Nothing is left armed or watched.
  EXPECT_TRUE(manager_.timerManager().empty());
}

TEST_F(PulseMainloopTest, WaitTimeZeroTimesOutAtOnce) {
  std::unique_ptr<PulseMainloop> loop = mainloopWaiting(0);
  EXPECT_EQ(loop->waitMs(), 0);
  PulseWait wait(*loop);
  // Caught by hand rather than with EXPECT_THROW, because the message and type are checked too.
  try {
    wait.step();
    FAIL() << "no time-out";
  } catch (const PulseException& e) {
    EXPECT_STREQ(e.str(), "Timed out waiting for PulseAudio");
    EXPECT_STREQ(e.type(), "PulseException");
  }
  // A loop made afterwards waits 200 ms again, so the zero does not carry over from the first.
  PulseMainloop normal;
  EXPECT_EQ(normal.waitMs(), 200);
}

TEST(PulseMainloopDeathTest, ForeignTableAndQuitAreFatal) {
  // In this style the child process starts the test binary afresh and runs this test up to the
  // death statement, so the set-up below is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  io::FdSelectManager manager;
  PulseMainloop loop;
  // A copy has the same functions, but its userdata points elsewhere, and that address is what the
  // table's functions check.
  pa_mainloop_api foreign = *loop.api();
  int other = 0;
  foreign.userdata = &other;
  // The null callback is never reached: the assertion ends the child first.
  EXPECT_DEATH(foreign.deferNew(&foreign, nullptr, nullptr), "a->userdata == &mainloopUserdata");
  EXPECT_DEATH(loop.api()->quit(loop.api(), 0), "Assertion 'false' failed");
}

}  // namespace
}  // namespace aud
