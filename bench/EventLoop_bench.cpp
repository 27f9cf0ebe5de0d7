// Event-loop passes per second with idle handlers, and timer arm/cancel cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TimerManager.h"

namespace {

struct IdleHandler : io::FdHandler {
  explicit IdleHandler(int fd) : FdHandler(fd, false) {}
  void readable() override {}
};

struct NoopTimer : plat::Timer::Callback {
  bool handleTimeout(plat::Timer*) override { return false; }
};

// Pipe ends with read interest that never become readable (a pipe's write
// end never reports readable), so every pass walks the sets and polls.
void BM_IdlePass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  io::FdSelectManager mgr;
  std::vector<int> fds;
  for (int i = 0; i < (n + 1) / 2; i++) {
    int p[2];
    if (pipe(p) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    fds.push_back(p[0]);
    fds.push_back(p[1]);
  }
  fds.resize(std::min<size_t>(fds.size(), static_cast<size_t>(n)));
  std::vector<std::unique_ptr<IdleHandler>> handlers;
  for (int fd : fds) {
    handlers.push_back(std::make_unique<IdleHandler>(fd));
    mgr.registerHandler(handlers.back().get(), true);
    mgr.setInterest(handlers.back().get(), true, false, false, false, false);
  }
  for (auto _ : state) benchmark::DoNotOptimize(mgr.processEvents(0));
  state.SetItemsProcessed(state.iterations());
  state.counters["passes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  for (auto& h : handlers) {
    mgr.setInterest(h.get(), false, false, false, false, false);
    mgr.registerHandler(h.get(), false);
  }
  for (int fd : fds) close(fd);
}
BENCHMARK(BM_IdlePass)->Arg(10)->Arg(100)->Arg(1000);

// Arms 1000 timers and cancels them all; ascending delays append at the
// tail, scattered ones walk the list.
void BM_TimerArmCancel(benchmark::State& state) {
  const int n = 1000;
  const bool scattered = state.range(0) != 0;
  plat::TimerManager mgr;
  NoopTimer cb;
  std::vector<std::unique_ptr<plat::Timer>> timers;
  std::vector<int> delays;
  for (int i = 0; i < n; i++) {
    timers.push_back(std::make_unique<plat::Timer>(&cb));
    delays.push_back(scattered ? 60000 + (i * 7919) % 100000 : 60000 + i * 10);
  }
  for (auto _ : state) {
    for (int i = 0; i < n; i++) timers[i]->start(delays[i]);
    for (int i = 0; i < n; i++) timers[i]->stop();
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
  state.SetLabel(scattered ? "scattered delays" : "ascending delays");
}
BENCHMARK(BM_TimerArmCancel)->Arg(0)->Arg(1);

// Restarts one timer at a time while 1000 stay armed with scattered delays,
// as idle and keep-alive timers are pushed back on every bit of traffic.
void BM_TimerRestartAmongArmed(benchmark::State& state) {
  const int n = 1000;
  plat::TimerManager mgr;
  NoopTimer cb;
  std::vector<std::unique_ptr<plat::Timer>> timers;
  for (int i = 0; i < n; i++) {
    timers.push_back(std::make_unique<plat::Timer>(&cb));
    timers.back()->start(60000 + (i * 7919) % 100000);
  }
  int i = 0, k = 0;
  for (auto _ : state) {
    timers[size_t(i)]->start(60000 + (k * 7919) % 100000);
    i = i + 1 == n ? 0 : i + 1;
    k = k + 1 == 100000 ? 0 : k + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerRestartAmongArmed);

}  // namespace
