// The loop and the signal handler are process-wide: every case runs in a
// forked child and reports through its exit code (0 = all held).
#include "kqcore/base/os/AppLoop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/os/PowerMonitor.h"
#include "kqcore/base/os/SignalHandler.h"
#include "kqcore/base/os/TestChild.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/PowerHooks.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace os {
namespace {

// Writes "<source>: <text>\n" for every message into a descriptor.
class PipeLogDest : public plat::LogDest {
 public:
  // The descriptor is borrowed; closing it is left to the creator.
  explicit PipeLogDest(int fd) : LogDest("ospipe"), fd_(fd) {}
  void write(int, const char* src, const char* text) override {
    // The line is built first and handed over in one write call, so source, text and newline go
    // out together.
    std::string line = std::string(src) + ": " + text + "\n";
    ssize_t n = ::write(fd_, line.data(), line.size());
    (void)n;
  }

 private:
  int fd_;
};

// Everything readable from fd until its end, waiting at most 30 s overall.
std::string readAll(int fd) {
  std::string out;
  // Each round waits up to 100 ms, so 300 rounds make 30 s. A round reads at most 512 bytes, which
  // also limits the result to 153600 bytes.
  for (int rounds = 0; rounds < 300; rounds++) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    // Zero means that the last write end is closed, so the caller must close its own copy before
    // reading.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool isDefaultAction(int sig) {
  struct sigaction sa {};
  // A null new action only queries the current one and changes nothing.
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

// Records each call as the signal number; quits the loop after `quitAfter`
// calls in total (over all recorders sharing `log`).
struct Recorder : SignalHandler::Callback {
  Recorder(std::vector<std::string>* log, const char* name, size_t quitAfter)
      : log(log), name(name), quitAfter(quitAfter) {}
  // The call is logged before the hook runs and the limit is checked last, so the hook sees its
  // own entry and may change registrations before the loop is told to quit. Calls beyond the limit
  // just quit again.
  void signalReceived(int sig) override {
    log->push_back(std::string(name) + std::to_string(sig));
    if (onSignal) onSignal();
    if (log->size() >= quitAfter) AppLoop::quit(0);
  }
  // Shared between recorders, so that it shows the order of calls across them and the limit counts
  // them together.
  std::vector<std::string>* log;
  const char* name;
  size_t quitAfter;
  std::function<void()> onSignal;
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += (s.empty() ? "" : ",") + e;
  return s;
}

struct SignalCase {
  int sig;
  const char* text;
};

class AppLoopSignalTest : public ::testing::TestWithParam<SignalCase> {};

// The child logs into a pipe and runs a loop with the application handler; the parent sends the
// signal, then checks both the exit code and the logged name.
TEST_P(AppLoopSignalTest, SignalLogsAndQuitsWithZero) {
  int logPipe[2];
  ASSERT_EQ(pipe(logPipe), 0);
  TestChild child([&](TestChild& c) {
    close(logPipe[0]);
    new PipeLogDest(logPipe[1]);  // destinations never leave the registry
    static plat::LogSrc appLog("AppMainTest");
    plat::LogSrc::logParam().setParam("AppMainTest:ospipe:100", 10);
    AppLoop loop;
    SignalHandlerApp app(&appLog);
    SignalHandler::instance().setCallback(SIGINT, &app, true);
    SignalHandler::instance().setCallback(SIGTERM, &app, true);
    // Reported only after both callbacks are installed. A signal sent earlier could meet the
    // default action and kill the child instead of reaching the handler.
    c.signalReady();
    return loop.run();
  });
  // While the parent held this end open, readAll would never see the end of the pipe and would use
  // up its whole time limit.
  close(logPipe[1]);
  ASSERT_TRUE(child.waitReady());
  ASSERT_EQ(kill(child.pid(), GetParam().sig), 0);
  EXPECT_EQ(child.waitFor(), 0);
  std::string log = readAll(logPipe[0]);
  close(logPipe[0]);
  EXPECT_NE(log.find(std::string("AppMainTest: Got signal ") + GetParam().text), std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, AppLoopSignalTest,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"},
                                           SignalCase{SIGINT, "SIGINT"}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           // Parameter names become part of the test name and may hold only
                           // letters, digits and underscores, which signal names satisfy.
                           return std::string(info.param.text);
                         });

// quit sets the flag before the first pass, so the loop condition fails at once. The flag is not
// reset, so a second run returns the stored 3 as well.
TEST(AppLoopTest, QuitBeforeRunReturnsAtOnce) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    // The numbers differ within a case, so the child's exit code tells which check failed.
    CHILD_CHECK(AppLoop::instance() == &loop, 1);
    AppLoop::quit(3);
    CHILD_CHECK(loop.run() == 3, 2);
    // No way back to running.
    CHILD_CHECK(loop.run() == 3, 3);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

// Both timers are due immediately. The first quit does not cut the running pass short, so the
// second timer still fires and its code 2 replaces 1.
TEST(AppLoopTest, LastQuitOfAPassWins) {
  TestChild child([](TestChild&) {
    struct QuitTimer : plat::Timer::Callback {
      explicit QuitTimer(int code) : code(code), timer(this) {}
      bool handleTimeout(plat::Timer*) override {
        AppLoop::quit(code);
        return false;
      }
      int code;
      plat::Timer timer;
    };
    AppLoop loop;
    QuitTimer one(1), two(2);
    one.timer.start(0);
    two.timer.start(0);
    return loop.run() == 2 ? 0 : 1;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

TEST(AppLoopTest, InstallsThePowerMonitorHook) {
  TestChild child([](TestChild&) {
    // Clears the hook first, so that finding it set afterwards shows that the constructor did it.
    plat::setPowerMonitorHook(nullptr);
    AppLoop loop;
    return plat::powerMonitorHook() == &PowerMonitor::setCallback ? 0 : 1;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

// Names exist for 1 to 31; the neighbours 0 and 32 and a negative number give null, for which
// SignalHandlerApp logs the number instead.
TEST(SignalNameTest, Table) {
  EXPECT_STREQ(signalName(1), "SIGHUP");
  EXPECT_STREQ(signalName(2), "SIGINT");
  EXPECT_STREQ(signalName(15), "SIGTERM");
  EXPECT_STREQ(signalName(16), "SIGSTKFLT");
  EXPECT_STREQ(signalName(17), "SIGCHLD");
  EXPECT_STREQ(signalName(31), "SIGSYS");
  EXPECT_EQ(signalName(0), nullptr);
  EXPECT_EQ(signalName(32), nullptr);
  EXPECT_EQ(signalName(-1), nullptr);
}

// B is registered twice after A, so one SIGINT makes three calls, B, B, A, and the third reaches
// the limit and ends the loop.
TEST(SignalHandlerTest, NewestRegistrationFirstAndDuplicatesCalledTwice) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    std::vector<std::string> log;
    Recorder a(&log, "A", 3), b(&log, "B", 3);
    SignalHandler& sh = SignalHandler::instance();
    sh.setCallback(SIGINT, &a, true);
    sh.setCallback(SIGINT, &b, true);
    sh.setCallback(SIGINT, &b, true);
    raise(SIGINT);
    loop.run();
    CHILD_CHECK(join(log) == "B2,B2,A2", 1);
    // One removal drops both registrations; A keeps the handler installed.
    sh.setCallback(SIGINT, &b, false);
    CHILD_CHECK(sh.registrationCount(SIGINT) == 1, 2);
    CHILD_CHECK(!isDefaultAction(SIGINT), 3);
    sh.setCallback(SIGINT, &a, false);
    CHILD_CHECK(isDefaultAction(SIGINT), 4);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

// B is newer and runs first, removing A from inside its callback. B's quit does not stop the
// dispatch under way, so only the removal keeps "A2" out of the log.
TEST(SignalHandlerTest, CallbackRemovedDuringDispatchIsNotCalled) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    std::vector<std::string> log;
    Recorder a(&log, "A", 99), b(&log, "B", 1);
    SignalHandler& sh = SignalHandler::instance();
    sh.setCallback(SIGINT, &a, true);
    sh.setCallback(SIGINT, &b, true);
    b.onSignal = [&] { sh.setCallback(SIGINT, &a, false); };
    raise(SIGINT);
    loop.run();
    return join(log) == "B2" ? 0 : 1;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

// The three signals are raised before any pass runs. The repeated SIGINT must not be merged into
// one, and the limit of 3 ends the loop only when all have arrived.
TEST(SignalHandlerTest, SignalsBeforeTheLoopRunsArriveInOrder) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    std::vector<std::string> log;
    Recorder r(&log, "", 3);
    SignalHandler& sh = SignalHandler::instance();
    sh.setCallback(SIGINT, &r, true);
    sh.setCallback(SIGTERM, &r, true);
    raise(SIGINT);
    raise(SIGINT);
    raise(SIGTERM);
    loop.run();
    return join(log) == "2,2,15" ? 0 : 1;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

TEST(SignalHandlerTest, BlockingKeepsSignalsPendingAndChildGetsDefaults) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    std::vector<std::string> log;
    std::vector<std::string> childLog;
    // SIGCHLD gets a log of its own with a high limit, so the end of the forked child neither adds
    // to `log` nor quits the loop.
    Recorder r(&log, "", 1), onChild(&childLog, "", 99);
    SignalHandler& sh = SignalHandler::instance();
    sh.setCallback(SIGINT, &r, true);
    sh.setCallback(SIGTERM, &r, true);
    sh.setCallback(SIGCHLD, &onChild, true);
    {
      SignalHandler::BlockedSignals blocked;
      sh.blockSignals(blocked);
      // Of the registered signals 2, 15 and 17, SIGCHLD is the highest.
      CHILD_CHECK(blocked.active && blocked.highest == SIGCHLD, 1);
      sigset_t now;
      pthread_sigmask(SIG_SETMASK, nullptr, &now);
      CHILD_CHECK(sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGCHLD) == 1, 2);

      pid_t pid = fork();
      if (pid == 0) {
        // Defaults come first: if the mask were lifted before, a signal arriving in between would
        // enter the handler inherited from the parent.
        blocked.setDefaultActions();
        blocked.restore();
        bool ok = isDefaultAction(SIGINT) && isDefaultAction(SIGTERM) && isDefaultAction(SIGCHLD);
        // Leaves without the exit handlers and static destructors copied from the parent process.
        _exit(ok ? 0 : 1);
      }
      int status = -1;
      // Polls for up to 3000 times 10 ms, or 30 s, instead of blocking for good. If the child has
      // not ended by then, status is still -1, which does not count as a normal exit, and the next
      // check fails.
      for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(10000);
      CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, 3);

      // Held back while blocked, delivered once the mask is restored.
      raise(SIGTERM);
      CHILD_CHECK(log.empty(), 4);
      blocked.restore();
      CHILD_CHECK(!blocked.active, 5);
    }
    loop.run();
    // Only the SIGTERM raised while blocked may appear, once.
    return join(log) == "15" ? 0 : 6;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

// The first removal leaves B registered, so the handler has to stay; only the last removal brings
// back the default action.
TEST(SignalHandlerTest, SigchldHandlerStaysWhileOneCallbackRemains) {
  TestChild child([](TestChild&) {
    AppLoop loop;
    std::vector<std::string> log;
    Recorder a(&log, "A", 1), b(&log, "B", 1);
    SignalHandler& sh = SignalHandler::instance();
    sh.setCallback(SIGCHLD, &a, true);
    sh.setCallback(SIGCHLD, &b, true);
    sh.setCallback(SIGCHLD, &a, false);
    CHILD_CHECK(!isDefaultAction(SIGCHLD), 1);
    sh.setCallback(SIGCHLD, &b, false);
    CHILD_CHECK(isDefaultAction(SIGCHLD), 2);
    return 0;
  });
  EXPECT_EQ(child.waitFor(), 0);
}

}  // namespace
}  // namespace os
