// The log sources and tuning parameters of the SCTP association
// (io::SctpIo) and the SCTP listener. All statically stored, registered in
// the global group before main runs; the accessors make them on first use,
// so code run from other static initialisers finds them too.
#pragma once

namespace plat {
class IntParameter;
class LogSrc;
}  // namespace plat

namespace io {

// "SctpIo": the association (shutdown, errors, payload-size estimates).
plat::LogSrc& sctpIoLog();
// "SctpDebug": the chunk-by-chunk trace, "[%p] %s".
plat::LogSrc& sctpDebugLog();

// `SctpMinMtu` (200..1500, default 500) and `SctpMaxMtu` (200..1500, default
// 1500): the packet sizes path-MTU detection tries, read when an association
// is created and rounded down to a multiple of 4.
plat::IntParameter& sctpMinMtuParam();
plat::IntParameter& sctpMaxMtuParam();
// `SctpFallbackMtu` (200..1500, default 1200): the MTU where detection is
// not supported, clamped to [SctpMinMtu, SctpMaxMtu].
plat::IntParameter& sctpFallbackMtuParam();
// `_SctpLogging` (hidden, 0..3, default 0): trace verbosity, taken when an
// association or the listener is created.
plat::IntParameter& sctpLoggingParam();

// The path-MTU range and fallback as the parameters give them now: each
// rounded down to a multiple of 4, the lower bound the smaller of the two,
// the fallback clamped into the range.
struct SctpMtuSettings {
  int minMtu;
  int maxMtu;
  int fallbackMtu;
};
SctpMtuSettings sctpMtuSettings();

}  // namespace io
