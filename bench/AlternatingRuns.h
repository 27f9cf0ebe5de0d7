// Two paths timed in the same run: each iteration runs both, in alternating
// order, so that neither always finds the data in the cache.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

struct AlternatingTimes {
  using Clock = std::chrono::steady_clock;
  Clock::duration first{};
  Clock::duration second{};
  double firstSeconds() const { return std::chrono::duration<double>(first).count(); }
  double secondSeconds() const { return std::chrono::duration<double>(second).count(); }
};

// Per iteration: `prepare` untimed, then `first` and `second`, each adding
// its time to its total.
template <typename Prepare, typename First, typename Second>
AlternatingTimes runAlternating(benchmark::State& state, Prepare&& prepare, First&& first,
                                Second&& second) {
  using Clock = AlternatingTimes::Clock;
  AlternatingTimes times;
  auto timed = [](auto& run, Clock::duration& total) {
    Clock::time_point t0 = Clock::now();
    run();
    total += Clock::now() - t0;
  };
  bool firstFirst = true;
  for (auto _ : state) {
    prepare();
    if (firstFirst) {
      timed(first, times.first);
      timed(second, times.second);
    } else {
      timed(second, times.second);
      timed(first, times.first);
    }
    firstFirst = !firstFirst;
  }
  return times;
}
