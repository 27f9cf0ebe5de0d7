// Pieces of the transfer forms of transport state (a live connection moved
// to another process): 64-bit integers as two big-endian u32, doubles as
// value x 1000000 truncated toward zero, and monotonic time stamps as ages,
// since the monotonic clocks of two processes do not agree.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Time.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace io {

void writeS64(rdr::OutStream& os, int64_t v);
int64_t readS64(rdr::InStream& is);
void writeScaled(rdr::OutStream& os, double v);
double readScaled(rdr::InStream& is);
// A monotonic time stamp as its age at `now` (0 stays 0: "never"), and back.
int64_t ageOf(plat::Time stamp, plat::Time now);
plat::Time rebase(int64_t age, plat::Time now);

}  // namespace io
