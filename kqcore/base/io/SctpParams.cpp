/*
 * Holds the SCTP log sources and tunable parameters as function-local statics, each built on the
 * first call to its accessor, so code running during static initialisation can use them too.
 * sctpMtuSettings() reads the three MTU parameters afresh on each call and reconciles them into
 * one consistent set.
 */
#include "kqcore/base/io/SctpParams.h"

#include <algorithm>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {

plat::LogSrc& sctpIoLog() {
  static plat::LogSrc src("SctpIo");
  return src;
}

plat::LogSrc& sctpDebugLog() {
  static plat::LogSrc src("SctpDebug");
  return src;
}

plat::IntParameter& sctpMinMtuParam() {
  static plat::IntParameter p(
      "SctpMinMtu", "The minimum packet size (in bytes) to try when performing path MTU detection.",
      500, true, nullptr, 200, 1500);
  return p;
}

plat::IntParameter& sctpMaxMtuParam() {
  static plat::IntParameter p(
      "SctpMaxMtu", "The maximum packet size (in bytes) to try when performing path MTU detection.",
      1500, true, nullptr, 200, 1500);
  return p;
}

plat::IntParameter& sctpFallbackMtuParam() {
  static plat::IntParameter p("SctpFallbackMtu",
                              "The MTU (in bytes) to use on platforms where MTU path detection is "
                              "not supported. This is clamped to the range [SctpMinMtu, "
                              "SctpMaxMtu].",
                              1200, true, nullptr, 200, 1500);
  return p;
}

plat::IntParameter& sctpLoggingParam() {
  static plat::IntParameter p("_SctpLogging", "", 0, true, nullptr, 0, 3);
  return p;
}

SctpMtuSettings sctpMtuSettings() {
  // Clearing the low two bits rounds down to a multiple of 4: 1401 becomes 1400.
  int lo = int(sctpMinMtuParam()) & ~3;
  int hi = int(sctpMaxMtuParam()) & ~3;
  // The parameters are set independently, so the minimum may exceed the maximum; the maximum wins,
  // because std::clamp below is undefined when lo > hi. With 1400, 1200 and fallback 1500, all
  // three end up 1200.
  lo = std::min(lo, hi);
  int fallback = int(sctpFallbackMtuParam()) & ~3;
  fallback = std::clamp(fallback, lo, hi);
  return SctpMtuSettings{lo, hi, fallback};
}

namespace {

// Log sources first, then the parameters, as they are listed.
[[maybe_unused]] plat::LogSrc* const eagerLogs[] = {&sctpIoLog(), &sctpDebugLog()};
// Taking the addresses runs the accessors at start-up, so the parameters exist before anything
// asks for them.
[[maybe_unused]] plat::IntParameter* const eagerParams[] = {
    &sctpMinMtuParam(), &sctpMaxMtuParam(), &sctpFallbackMtuParam(), &sctpLoggingParam()};

}  // namespace

}  // namespace io
