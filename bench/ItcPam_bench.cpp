// Logons per second with one PAM prompt answered through an interactive
// conversation (a `ktvqpamhelper -mode=Itc` per conversation: begin, the
// password prompt, the answer, the verdict, the end) against the same
// account's password check through the existing helper check (one
// `ktvqpamhelper -mode=Upc` per check), in one run. Real PAM with a service
// and an account of the benchmark's own (needs root; removed afterwards).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/kqexpr/ExpressionType.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "libs/intText/svr/unix/ItcPamViaHelper.h"

namespace {

const char kBenchPassword[] = "Corr3ct horse!";

sysauth::test::PamTestAccount& account() {
  static sysauth::test::PamTestAccount a(
      "kqib", "auth required pam_unix.so nodelay\naccount required pam_unix.so\n",
      KTVQPAMHELPER_PATH, kBenchPassword);
  return a;
}

template <typename Logon>
void measure(benchmark::State& state, Logon logon) {
  if (!account().ok()) {
    state.SkipWithError("needs root for a test account and PAM service");
    return;
  }
  for (auto _ : state)
    if (!logon()) {
      state.SkipWithError("the logon did not pass");
      break;
    }
  state.counters["logons_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Method 2's check: the conversation with one prompt.
void BM_InteractiveLogon(benchmark::State& state) {
  intText::ItcPamViaHelper check;
  check.setHelperPath(account().helper().c_str());
  check.setServiceName(account().service().c_str());
  measure(state, [&] {
    plat::String user(account().user().c_str());
    intText::ElementList prompt;
    plat::String condition;
    int32_t handle = check.begin(user, prompt, condition);
    if (handle < 0 || prompt.size() != 1) return false;
    intText::ResponseMap answers;
    answers[prompt[0]->id] = kqexpr::ExpressionPtr(new kqexpr::ExpressionStr(kBenchPassword));
    int32_t result = check.continueWith(handle, answers, user, prompt, condition);
    check.end(handle);
    return result == intText::InteractiveTextCheck::SUCCESS;
  });
}
BENCHMARK(BM_InteractiveLogon)->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Method 1's check through the helper, as the baseline.
void BM_PasswordLogon(benchmark::State& state) {
  sysauth::UpcPamViaHelper upc;
  upc.setHelperPath(account().helper().c_str());
  upc.setApplicationName(account().service().c_str());
  measure(state, [&] {
    plat::String user(account().user().c_str());
    return upc.check(user, kBenchPassword);
  });
}
BENCHMARK(BM_PasswordLogon)->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
