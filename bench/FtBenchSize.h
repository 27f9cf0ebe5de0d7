// The file size of the file-transfer benchmarks in MiB: FT_BENCH_MIB, or the
// benchmark's own default (64 unless it says otherwise).
#pragma once

#include <cstdint>
#include <cstdlib>

inline int64_t ftBenchMiB(int64_t fallback = 64) {
  const char* v = std::getenv("FT_BENCH_MIB");
  int64_t n = v ? std::atoll(v) : 0;
  return n > 0 ? n : fallback;
}
