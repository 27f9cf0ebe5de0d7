// The file size of the file-transfer benchmarks in MiB: 64, or FT_BENCH_MIB.
#pragma once

#include <cstdint>
#include <cstdlib>

inline int64_t ftBenchMiB() {
  const char* v = std::getenv("FT_BENCH_MIB");
  int64_t n = v ? std::atoll(v) : 0;
  return n > 0 ? n : 64;
}
