// Durations, byte sizes and transfer rates in the calling thread's
// language: "3 days", "1.5 GB", "12 MB/s".
#pragma once

#include <cstdint>

#include "kqcore/base/plat/String.h"

namespace loc {

// Whole days from two days on, hours from two hours, minutes from two
// minutes, else seconds; counts are truncated (7199 s give 119 minutes).
plat::String formatPeriod(int seconds);
// Bytes below 1 KB, else KB, MB, GB or TB (powers of 1024) with one decimal
// below 10 and none above, in the locale's number format.
plat::String formatByteSize(uint64_t bytes);
// Whole bytes, KB, MB or GB per second.
plat::String formatByteRate(uint64_t bytesPerSecond);

}  // namespace loc
