// Cost of the BBR model's per-packet and per-acknowledgement work, which
// runs for every packet a sender puts on the wire.
#include <benchmark/benchmark.h>

#include "kqcore/base/io/BbrModel.h"
#include "kqcore/base/plat/TimerManager.h"

namespace {

plat::Time& benchNow() {
  static plat::Time now = 1000000000;
  return now;
}
plat::Time readBenchNow() {
  return benchNow();
}

// A sender with a steady flight that drops every log line at once.
struct SteadySender : io::BbrCallback {
  int32_t sendPackets(plat::Time, int32_t maxBytes) override { return maxBytes; }
  int32_t maxPacketSize() override { return 1472; }
  int32_t bytesInFlight() override { return 100 * 1472; }
  int32_t dataPending() override { return 1 << 20; }
  int32_t retransmitPending() override { return 0; }
  int32_t packetsInFlight() override { return 100; }
  void log(int, const char*, ...) override {}
};

// One packet sent and one acknowledged, 20 ms later, per iteration.
void BM_BbrSendAndAck(benchmark::State& state) {
  plat::TimerManager timers;
  timers.setClock(&readBenchNow);
  SteadySender sender;
  io::BbrModel model(&sender, &readBenchNow);
  model.init(200000, -1);
  constexpr int kRing = 128;
  io::BbrPacketState records[kRing];
  int i = 0;
  for (auto _ : state) {
    benchNow() += 2000;
    io::BbrPacketState& sent = records[i % kRing];
    model.onPacketSent(sent, benchNow(), 1472);
    const io::BbrPacketState& acked = records[(i + kRing - 100) % kRing];
    io::BbrAck ack;
    ack.time = benchNow();
    ack.packet = i >= 100 ? &acked : nullptr;
    ack.ackedBytes = 1472;
    ack.priorInflight = 100 * 1472;
    model.onAck(ack);
    i++;
  }
  benchmark::DoNotOptimize(model.cwnd());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BbrSendAndAck);

}  // namespace
