#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>

#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/LogDestFile.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace {

plat::LogSrc benchSrc("LogBench");

// Logging is marked ready once, as a running server has it: from then on a
// level above the threshold returns before formatting.
void loggingReady() {
  static const bool done = (plat::LogSrc::setLoggingInitialised(), true);
  (void)done;
}

// A debug call on a source routed at level 10: one comparison.
void BM_LogBelowThreshold(benchmark::State& state) {
  loggingReady();
  static plat::LogDestFile* quiet = new plat::LogDestFile("benchquiet", "bench", nullptr);
  (void)quiet;
  plat::LogSrc::logParam().setParam("LogBench:benchquiet:10", 10);
  int i = 0;
  for (auto _ : state) {
    benchSrc.debug("value %d of %s", i++, "text");
    benchmark::ClobberMemory();
  }
  plat::LogSrc::logParam().unsetParam(10, true);
}
BENCHMARK(BM_LogBelowThreshold);

// Full lines through the source into a log file in a temporary directory
// (formatted, time-stamped and flushed per line).
void BM_FileLines(benchmark::State& state) {
  loggingReady();
  static plat::LogDestFile* file = new plat::LogDestFile("benchfile", "bench", nullptr);
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/log_bench.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  file->setPath((tmpl + "/bench.log").c_str());
  plat::LogSrc::logParam().setParam("LogBench:benchfile:30", 10);
  int i = 0;
  for (auto _ : state) benchSrc.info("line %d with some typical text, value %s", i++, "ok");
  state.SetItemsProcessed(state.iterations());
  plat::LogSrc::logParam().unsetParam(10, true);
  file->setPath(nullptr);
  plat::rmDirNoThrow(tmpl.c_str(), true);
}
BENCHMARK(BM_FileLines);

}  // namespace
