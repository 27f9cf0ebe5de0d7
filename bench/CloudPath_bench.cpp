// The full-screen update rate of the reference viewer program over the
// brokered direct path (through the fake cloud, across the masquerading NAT
// of the end-to-end tests' network namespaces) against the same viewer
// over the server's plain UDP listener (an SCTP association on the server
// namespace's loopback): the same server, desktop and run, alternated.
// Both log in with a password over the same cipher strength and ask for
// every update whole, in raw pixels. The argument is the updates timed per
// session (after the first, which the clock does not count); the counter
// "ratio" is the brokered rate over the plain one (the goal is at least
// 0.9).
//
// It needs root (namespaces, nft, a test account) and skips without.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/qorSvr/CloudNatServe_test.h"

namespace {

using qorSvr::RunProgram;
using qorSvr::cloudtest::CloudNatServe;
using qorSvr::cloudtest::CloudPath;

// The plain listener, in the server's own namespace.
constexpr int kPlainPort = 5931;

// What both viewers ask for; `updates` after the first are timed.
std::vector<std::string> updateArgs(int updates) {
  return {"-encodings",   "raw,desktopsize",
          "-updates",     std::to_string(updates + 1),
          "-fullupdates", "1",
          "-idle",        "30000",
          "-timeout",     "120000"};
}

// Microseconds of the timed updates from the viewer's output; -1 without.
long long timedUs(const std::string& out, int updates) {
  std::string head = "full updates " + std::to_string(updates) + " in ";
  size_t at = out.find(head);
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + head.size());
}

class Rig {
 public:
  Rig() {
    why = serve.startAll({"RfbPort=" + std::to_string(kPlainPort)});
    skipped = serve.cannotRun;
  }

  // One session over the brokered direct path.
  long long cloudRun(int updates, std::string* error) {
    std::vector<std::string> args = {"-suite", "RA4-PSK_256"};
    for (const std::string& a : updateArgs(updates)) args.push_back(a);
    qorSvr::cloudtest::CloudViewerRun r =
        serve.serve->viewer(CloudPath::Direct, qorSvr::kConfigPassword, args);
    long long us = timedUs(r.out, updates);
    if (us < 0 || r.err.find("cloud: direct path to ") == std::string::npos)
      *error = "brokered viewer " + std::to_string(r.rc) + ": " + r.out + r.err;
    return us;
  }
  // One session over the plain UDP listener.
  long long plainRun(int updates, std::string* error) {
    RunProgram viewer;
    viewer.env = {{"KQ_VIEWER_PASSWORD", qorSvr::kConfigPassword}};
    std::vector<std::string> args = {"-proto", "5.0",     "-transport",   "sctp",
                                     "-suite", "RA4_256", "-passwordenv", "KQ_VIEWER_PASSWORD"};
    for (const std::string& a : updateArgs(updates)) args.push_back(a);
    args.push_back("127.0.0.1:" + std::to_string(kPlainPort));
    serve.inServerSide([&] { viewer.start(REFVIEWER_PATH, args); });
    int rc = viewer.wait(180);
    long long us = timedUs(viewer.out(), updates);
    if (us < 0) *error = "plain viewer " + std::to_string(rc) + ": " + viewer.out() + viewer.err();
    return us;
  }

  CloudNatServe serve;
  std::string why;
  bool skipped = false;
};

void BM_FullScreenUpdates(benchmark::State& state) {
  static Rig rig;
  if (!rig.why.empty()) {
    static const std::string message = (rig.skipped ? "cannot run: " : "set-up failed: ") + rig.why;
    state.SkipWithError(message.c_str());
    return;
  }
  const int updates = int(state.range(0));
  double cloudUs = 0, plainUs = 0;
  bool cloudFirst = true;
  for (auto _ : state) {
    std::string error;
    long long c = 0, p = 0;
    if (cloudFirst) {
      c = rig.cloudRun(updates, &error);
      if (error.empty()) p = rig.plainRun(updates, &error);
    } else {
      p = rig.plainRun(updates, &error);
      if (error.empty()) c = rig.cloudRun(updates, &error);
    }
    cloudFirst = !cloudFirst;
    if (!error.empty()) {
      static std::string message;
      message = error;
      state.SkipWithError(message.c_str());
      return;
    }
    cloudUs += double(c);
    plainUs += double(p);
    state.SetIterationTime(double(c + p) / 1e6);
  }
  const double n = double(state.iterations()) * updates;
  state.counters["brokered_per_s"] = n / (cloudUs / 1e6);
  state.counters["plain_per_s"] = n / (plainUs / 1e6);
  state.counters["ratio"] = plainUs / cloudUs;
}
BENCHMARK(BM_FullScreenUpdates)
    ->Arg(100)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
