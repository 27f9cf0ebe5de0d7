// What RADIUS logons cost the main loop: the worst gap between the turns of
// a 10 ms watchdog timer while 100 logons (ten at a time, PAP, against the
// real freeradius on loopback) run on the same loop, and as the baseline the
// same loop with the watchdog alone for as long. Goal: under twice the idle
// gap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/intText/radius/FreeRadius_test.h"
#include "libs/intText/radius/RadiusClient.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kSecret[] = "bench-secret";
constexpr int kLogons = 100;
constexpr int kParallel = 10;

intText::test::FreeRadius& server() {
  static intText::test::FreeRadius s(kSecret, {{"bench", "bench password", ""}});
  return s;
}

io::FdSelectManager& loop() {
  static io::FdSelectManager* l = new io::FdSelectManager;
  return *l;
}

// Fires every 10 ms and keeps the longest time between two turns.
class Watchdog : public plat::Timer::Callback {
 public:
  Watchdog() { timer_.start(10); }
  bool handleTimeout(plat::Timer*) override {
    Clock::time_point now = Clock::now();
    worst_ = std::max(worst_, now - last_);
    last_ = now;
    return true;
  }
  double worstMs() const { return std::chrono::duration<double, std::milli>(worst_).count(); }

 private:
  Clock::time_point last_ = Clock::now();
  Clock::duration worst_{};
  plat::Timer timer_{this};
};

// Logons one after another on ten lanes.
class Logons : public intText::RadiusClientCallback {
 public:
  Logons() {
    for (int i = 0; i < kParallel; i++) startOne();
  }
  bool done() const { return finished_ == kLogons; }
  int accepted() const { return accepted_; }

  void radiusChallenge(const char*) override { finish(false); }
  void radiusResult(bool accepted, const char*) override { finish(accepted); }
  void radiusFailed(const plat::Exception&) override { finish(false); }

 private:
  void startOne() {
    if (started_ == kLogons) return;
    started_++;
    plat::MBuf<unsigned char> secret(reinterpret_cast<const unsigned char*>(kSecret),
                                     int(sizeof kSecret - 1), true);
    auto c = std::make_unique<intText::RadiusClient>(
        &last_, this, std::vector<plat::String>{plat::String(server().endpoint().c_str())}, 1,
        "ktvqserver", secret, nullptr, 5, 3, 1);
    c->start("bench", "bench password");
    clients_.push_back(std::move(c));
  }
  void finish(bool accepted) {
    finished_++;
    if (accepted) accepted_++;
    // Clients are kept until the end: one may not be deleted from inside
    // its own callback here.
    startOne();
  }

  intText::RadiusLastServer last_;
  std::vector<std::unique_ptr<intText::RadiusClient>> clients_;
  int started_ = 0;
  int finished_ = 0;
  int accepted_ = 0;
};

void runFor(Clock::duration d) {
  for (Clock::time_point end = Clock::now() + d; Clock::now() < end;) loop().processEvents(5);
}

Clock::duration lastLogonTime = std::chrono::milliseconds(500);

void BM_WatchdogDuringRadiusLogons(benchmark::State& state) {
  if (!server().whyNot().empty()) {
    state.SkipWithError(server().whyNot().c_str());
    return;
  }
  loop();
  double worst = 0;
  for (auto _ : state) {
    Watchdog dog;
    Clock::time_point start = Clock::now();
    Logons logons;
    while (!logons.done()) loop().processEvents(100);
    lastLogonTime = Clock::now() - start;
    if (logons.accepted() != kLogons) state.SkipWithError("a logon was not accepted");
    worst = std::max(worst, dog.worstMs());
  }
  state.counters["worst_gap_ms"] = worst;
  state.counters["logons_per_s"] = kLogons / std::chrono::duration<double>(lastLogonTime).count();
}
BENCHMARK(BM_WatchdogDuringRadiusLogons)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_WatchdogIdle(benchmark::State& state) {
  loop();
  double worst = 0;
  for (auto _ : state) {
    Watchdog dog;
    runFor(std::max<Clock::duration>(lastLogonTime, std::chrono::milliseconds(200)));
    worst = std::max(worst, dog.worstMs());
  }
  state.counters["worst_gap_ms"] = worst;
}
BENCHMARK(BM_WatchdogIdle)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
