/*
 * Times plat::binToHex on buffers of 15 bytes, 256 bytes and 64 KiB, and reports throughput in
 * input bytes rather than in the hex digits produced.
 */
#include <vector>

#include <benchmark/benchmark.h>

#include "kqcore/base/plat/Hex.h"

namespace {

void BM_BinToHex(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 31);
  for (auto _ : state) {
    plat::String s = plat::binToHex(static_cast<int>(data.size()), data.data());
    benchmark::DoNotOptimize(s.get());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BinToHex)->Arg(15)->Arg(256)->Arg(64 << 10);

}  // namespace
