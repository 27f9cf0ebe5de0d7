// File-transfer throughput from the file-transfer window to a viewer:
// directly over one loopback connection, and through the server's relay
// (window connection, bounded ring, viewer connection). The size in MiB is
// the argument (64 by default, FT_BENCH_MIB sets another); the figure is
// bytes per second of file data, and the relay run also reports the most
// the relay ring held and the ring's size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "bench/FtBenchSize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ft/FileStream.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/ProxyInStream.h"
#include "libs/ft/ProxyRelayFixture_test.h"

namespace {

using ft::test::FarEnd;

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  std::mt19937 random(42);
  for (char& c : s) c = char(random());
  return s;
}

// Only counts, so that the figure is the transfer's.
struct Tally : ft::DownloadManager::Stream {
  uint64_t window() override { return UINT64_MAX; }
  void data(const uint8_t*, uint32_t length) override { got += length; }
  void end(const char* message) override { failed = message && *message, done = true; }
  uint64_t got = 0;
  bool done = false;
  bool failed = false;
};

// Shares one file from `source` and fetches it to `dest` once per
// iteration, driving `loop`.
void fetchLoop(benchmark::State& state, io::FdSelectManager& loop, FarEnd& source, FarEnd& dest) {
  size_t size = size_t(state.range(0)) << 20;
  std::vector<std::unique_ptr<ft::FileProxy>> files;
  files.push_back(std::make_unique<ft::test::MemFileProxy>("data.bin", randomBytes(size)));
  source.share(std::move(files));
  if (!iotest::runUntil(loop, [&] { return dest.ready.size() == 1; })) {
    state.SkipWithError("no listing");
    return;
  }
  uint32_t number = 0;
  for (auto _ : state) {
    Tally sink;
    dest.fetch("data.bin", number++, &sink);
    while (!sink.done) loop.processEvents(100);
    if (sink.failed || sink.got != size) state.SkipWithError("transfer incomplete");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_WindowToViewerDirect(benchmark::State& state) {
  io::FdSelectManager loop;
  int fds[2];
  if (!iotest::tcpLoopbackPair(fds)) {
    state.SkipWithError("no loopback socket");
    return;
  }
  FarEnd window, viewer;
  window.attach(new io::TcpIo(fds[0], true, false));
  viewer.attach(new io::TcpIo(fds[1], true, false));
  fetchLoop(state, loop, window, viewer);
}
BENCHMARK(BM_WindowToViewerDirect)->Arg(ftBenchMiB())->Unit(benchmark::kMillisecond);

void BM_WindowToViewerThroughRelay(benchmark::State& state) {
  ft::test::RelayRig rig;
  FarEnd& viewer = rig.addViewer(true);
  if (!rig.ok) {
    state.SkipWithError("no loopback socket");
    return;
  }
  ft::proxy::InStream::resetHighWater();
  fetchLoop(state, rig.loop, rig.windowPeer, viewer);
  state.counters["relay_peak_bytes"] = double(ft::proxy::InStream::highWater());
  state.counters["ring_bytes"] = double(ft::FileStream::bufferSizeParam().getValue());
}
BENCHMARK(BM_WindowToViewerThroughRelay)->Arg(ftBenchMiB())->Unit(benchmark::kMillisecond);

}  // namespace
