/*
 * Checks who reaps a child and what is reported about it, from the pure status and poll-step
 * functions up to PidCleanup, ProcessMonitor and the background reaper. Tests fork small children
 * that exit, die by a signal or pause, and then use plain waitpid to find out whether the code
 * under test has already collected them: ECHILD means that it has. Cases that need an AppLoop run
 * inside a TestChild, which keeps the loop and its signal handling out of the test process. Log
 * lines are read back through TestLogCapture.
 */
#include "kqcore/base/os/ProcessMonitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/os/TestChild.h"
#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace os {
namespace {

// A child that exits with `code`, or is killed by `sig` when it is not 0.
pid_t spawn(int code, int sig = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    if (sig) raise(sig);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written a second time.
    _exit(code);
  }
  return pid;
}

pid_t spawnPaused() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// Waits (at most 30 s) until the child has ended without reaping it.
bool waitZombie(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) == 0;
}

class PidCleanupTest : public SigchldTest {};

TEST(ExitStatusTest, Convention) {
  // All five run at once; waiting by pid keeps the results in table order, whichever ends first.
  pid_t pids[] = {spawn(0), spawn(3), spawn(255), spawn(0, SIGTERM), spawn(0, SIGKILL)};
  // Exit codes stay at 0 or above and signals fall below it, so 15 as an exit code and SIGTERM
  // (-15) cannot be confused.
  int expected[] = {0, 3, 255, -SIGTERM, -SIGKILL};
  for (int i = 0; i < 5; i++) {
    int raw = 0;
    ASSERT_EQ(waitpid(pids[i], &raw, 0), pids[i]);
    EXPECT_EQ(exitStatusFromWait(raw), expected[i]) << i;
  }
}

TEST(ExitStatusTest, PollStepIsATenthClamped) {
  // 1000 / 10 is 100 and 5000 / 10 is 500; 100000 gives 10000, cut to 1000; 200 gives 20 and 1
  // gives 0, both raised to 50.
  struct {
    int timeout, step;
  } cases[] = {{1000, 100}, {100000, 1000}, {200, 50}, {1, 50}, {5000, 500}};
  for (auto& c : cases) EXPECT_EQ(reapPollStepMs(c.timeout), c.step) << c.timeout;
}

TEST_F(PidCleanupTest, LogsNonZeroExitsAndSignals) {
  TestLogCapture::Route route("ProcessMonitor:oscap:100");
  struct {
    int code, sig;
    const char* tail;  // null: no line
  } cases[] = {
      {0, 0, nullptr}, {3, 0, "exited with status 3"}, {0, SIGTERM, "exited with signal SIGTERM"}};
  for (auto& c : cases) {
    // Emptied for each case, so that the count and the check for no lines see this child only.
    TestLogCapture::instance().clear();
    pid_t pid = spawn(c.code, c.sig);
    PidCleanup pc(pid, "worker");
    int raw = 0;
    ASSERT_TRUE(pc.wait(&raw, 30000));
    EXPECT_EQ(pc.pid(), -1);
    std::string line = "child " + std::to_string(pid) + " (worker) ";
    if (c.tail) {
      EXPECT_EQ(TestLogCapture::instance().count(line + c.tail), 1) << c.tail;
    } else {
      EXPECT_TRUE(TestLogCapture::instance().lines().empty());
    }
  }
}

TEST_F(PidCleanupTest, ZeroTimeoutOnlyChecksAndDestructorReaps) {
  pid_t pid = spawnPaused();
  {
    PidCleanup pc(pid, nullptr);
    EXPECT_STREQ(pc.name(), "<unknown>");
    EXPECT_FALSE(pc.wait(nullptr, 0));
    // A tenth of 100 is 10, raised to a step of 50 ms, so this call goes through the polling path,
    // unlike the single check above.
    EXPECT_FALSE(pc.wait(nullptr, 100));
    EXPECT_EQ(pc.pid(), pid);
    // The paused child never ends by itself, so without this signal the blocking destructor would
    // hang.
    kill(pid, SIGKILL);
    // The destructor waits for it.
  }
  // ECHILD shows that the destructor has already collected the child.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(PidCleanupTest, WaitpidFailureThrowsAndForgets) {
  pid_t pid = spawn(0);
  // Reaped behind PidCleanup's back, so the pid it is given no longer names a child and its
  // waitpid must fail.
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  PidCleanup pc(pid, "gone");
  EXPECT_THROW(pc.reap(nullptr, true), plat::SystemException);
  EXPECT_EQ(pc.pid(), -1);
  // The failure cleared the pid, so a second call has nothing to wait for and returns false
  // instead of throwing again.
  EXPECT_FALSE(pc.reap(nullptr, true));

  try {
    killProcess(pid, SIGTERM);
    ADD_FAILURE() << "kill succeeded";
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.getErrno(), ESRCH);
    // rfind with position 0 is a prefix test: only the start of the message is fixed here.
    EXPECT_EQ(std::string(e.str()).rfind("kill(" + std::to_string(pid) + ",SIGTERM)", 0), 0u)
        << e.str();
  }
}

// Keeps what the callback was given. The count reveals a repeated report, and 99 is a status that
// no test here expects.
struct ExitRecorder : ProcessMonitor::Callback {
  void processExited(ProcessMonitor* m, int s) override {
    calls++;
    status = s;
    monitor = m;
    AppLoop::quit(0);
  }
  int calls = 0;
  int status = 99;
  ProcessMonitor* monitor = nullptr;
};

// Loop passes until the recorder has heard of an exit (at most 30 s).
void pump(const ExitRecorder& rec) {
  // 300 passes of at most 100 ms each make up the limit; the loop ends as soon as a report has
  // come.
  for (int i = 0; i < 300 && rec.calls == 0; i++) AppLoopImpl::processManager().processEvents(100);
}

TEST(ProcessMonitorTest, ReportsExitsBeforeAndAfterRegistration) {
  TestChild child([](TestChild&) {
    // The loop must exist before the first monitor, because registering for SIGCHLD ties the
    // wake-up pipe to this thread's event loop.
    AppLoop loop;
    {
      // Ended before the monitor existed: the first pass notices it.
      pid_t pid = spawn(4);
      // Makes the order certain: the child has ended before the monitor registers, so no later
      // SIGCHLD from it can be what triggers the report.
      CHILD_CHECK(waitZombie(pid), 1);
      ExitRecorder rec;
      ProcessMonitor m(pid, &rec, "early");
      pump(rec);
      CHILD_CHECK(rec.calls == 1, 2);
      CHILD_CHECK(rec.calls == 1 && rec.status == 4 && rec.monitor == &m, 3);
      // The monitor no longer holds the pid, so its destructor has nothing to wait for.
      CHILD_CHECK(m.pid() == -1, 4);
    }
    {
      // Still running at registration: SIGCHLD brings the news.
      pid_t pid = spawnPaused();
      ExitRecorder rec;
      ProcessMonitor m(pid, &rec, "late");
      m.kill(SIGTERM);
      pump(rec);
      CHILD_CHECK(rec.calls == 1 && rec.status == -SIGTERM, 5);
    }
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

TEST(ProcessMonitorTest, FailedKillSilencesTheCallbackAndAdopts) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    TestLogCapture::Route route("ProcessMonitor:oscap:100");
    pid_t pid = spawn(0);
    // Collected in advance, so that the monitor's kill fails for want of a process.
    CHILD_CHECK(waitpid(pid, nullptr, 0) == pid, 1);
    ExitRecorder rec;
    {
      ProcessMonitor m(pid, &rec, "gone");
      m.kill(SIGTERM);
      // The pid has passed to the background reaper; the monitor's destructor must not wait for it
      // as well.
      CHILD_CHECK(m.pid() == -1, 2);
      // The reaper's immediate pass finds no such child and drops it.
      CHILD_CHECK(adoptedChildCount() == 0, 3);
      // Gives the check scheduled by the constructor a chance to run; the callback has to stay
      // silent even then.
      for (int i = 0; i < 3; i++) AppLoopImpl::processManager().processEvents(10);
    }
    CHILD_CHECK(rec.calls == 0, 4);
    auto& cap = TestLogCapture::instance();
    // Two separate failures are logged, once each: the signal that could not be sent, and the
    // reaper's own waitpid for the same pid.
    CHILD_CHECK(cap.count("kill(" + std::to_string(pid) + ",SIGTERM)") == 1, 5);
    CHILD_CHECK(cap.count("waitpid(" + std::to_string(pid) + ") detached") == 1, 6);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

TEST(ProcessMonitorTest, AdoptionNeedsAnEventLoop) {
  TestChild child([](TestChild&) {
    pid_t pid = spawn(0);
    // Once the child is a zombie, the WNOHANG call below gives a definite answer: its pid if
    // nobody has reaped it, an error if somebody has.
    CHILD_CHECK(waitZombie(pid), 1);
    adoptChild(pid);
    // Not adopted: the child is still ours to reap.
    CHILD_CHECK(adoptedChildCount() == 0, 2);
    CHILD_CHECK(waitpid(pid, nullptr, WNOHANG) == pid, 3);

    AppLoop loop;
    pid = spawn(0);
    CHILD_CHECK(waitZombie(pid), 4);
    // Already ended: reaped by the immediate pass, no SIGCHLD needed.
    adoptChild(pid);
    CHILD_CHECK(adoptedChildCount() == 0, 5);
    CHILD_CHECK(waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD, 6);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

}  // namespace
}  // namespace os
