// What a password check that PAM holds for 3 s costs the other viewers: the
// longest gap between turns of the server's event loop (which serves every
// viewer's updates) while the check runs, for the check the server makes
// (the PAM helper answering through the loop) and, as the baseline, the same
// check waited for in line. Real PAM with a service and an account of the
// benchmark's own (needs root; removed again afterwards).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/libs/sysauth/unix/PamHelperCheck.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kBenchPassword[] = "Corr3ct horse!";

// The account, a PAM service whose password step sleeps 3 s, and a copy of
// the helper where root trusts it.
sysauth::test::PamTestAccount& slowPam() {
  static sysauth::test::PamTestAccount pam("kqsb",
                                           "auth optional pam_exec.so quiet /bin/sleep 3\n"
                                           "auth required pam_unix.so nodelay\n"
                                           "account required pam_unix.so\n",
                                           KTVQPAMHELPER_PATH, kBenchPassword);
  return pam;
}

// Ticks every millisecond on the loop and keeps the longest gap between
// two ticks.
class LoopWatch : public plat::Timer::Callback {
 public:
  LoopWatch() { timer_.start(1); }
  bool handleTimeout(plat::Timer*) override {
    Clock::time_point now = Clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
    return true;
  }
  double longestMs() const { return std::chrono::duration<double, std::milli>(longest_).count(); }

 private:
  Clock::time_point last_ = Clock::now();
  Clock::duration longest_{};
  plat::Timer timer_{this};
};

class Answer : public sysauth::PamHelperCheck::Callback {
 public:
  void checkDone(bool ok, const char*) override {
    done = true;
    passed = ok;
  }
  void checkFailed(const plat::Exception&) override { done = true; }
  bool done = false;
  bool passed = false;
};

// Runs `runCheck` (one check on `loop`, true when it passed) per iteration
// and reports the longest loop gap seen.
template <typename RunCheck>
void measureLongestGap(benchmark::State& state, RunCheck runCheck) {
  if (!slowPam().ok()) {
    state.SkipWithError("needs root for a test account and PAM service");
    return;
  }
  double longest = 0;
  for (auto _ : state) {
    io::FdSelectManager loop;
    LoopWatch watch;
    if (!runCheck(loop)) state.SkipWithError("the check did not pass");
    longest = std::max(longest, watch.longestMs());
  }
  state.counters["longest_gap_ms"] = longest;
}

// The server's way: the check answers through the loop.
void BM_LongestLoopGapDuringCheck(benchmark::State& state) {
  measureLongestGap(state, [](io::FdSelectManager& loop) {
    sysauth::test::PamTestAccount& pam = slowPam();
    Answer answer;
    sysauth::PamHelperCheck check(&answer, false, pam.helper().c_str());
    check.start(pam.user().c_str(), kBenchPassword, pam.service().c_str(), true);
    while (!answer.done) loop.processEvents(100);
    return answer.passed;
  });
}
BENCHMARK(BM_LongestLoopGapDuringCheck)->Iterations(2)->Unit(benchmark::kMillisecond);

// Baseline: the same helper check waited for inside a loop callback.
class InlineCheck : public plat::Timer::Callback {
 public:
  bool handleTimeout(plat::Timer*) override {
    sysauth::test::PamTestAccount& pam = slowPam();
    sysauth::UpcPamViaHelper upc;
    upc.setHelperPath(pam.helper().c_str());
    upc.setApplicationName(pam.service().c_str());
    plat::String user(pam.user().c_str());
    passed = upc.check(user, kBenchPassword);
    done = true;
    return false;
  }
  bool done = false;
  bool passed = false;
};

void BM_LongestLoopGapDuringInlineCheck(benchmark::State& state) {
  measureLongestGap(state, [](io::FdSelectManager& loop) {
    InlineCheck inlineCheck;
    plat::Timer start(&inlineCheck);
    start.start(5);
    while (!inlineCheck.done) loop.processEvents(100);
    // One more turn, so that the tick held up by the check is counted.
    loop.processEvents(5);
    return inlineCheck.passed;
  });
}
BENCHMARK(BM_LongestLoopGapDuringInlineCheck)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
