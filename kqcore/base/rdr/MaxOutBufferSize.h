// Default maximum buffer size of buffered output streams made without one:
// the current value of the parameter MaxOutBufferSize (default 134217728,
// minimum 16384), registered at start-up. Any thread may ask for it.
#pragma once

namespace rdr {

constexpr int kDefaultMaxOutBufferSize = 134217728;
constexpr int kMinMaxOutBufferSize = 16384;

using MaxOutBufferSizeFn = int (*)();

int maxOutBufferSize();
// Replaces the source of the value (the parameter by default); null gives
// the built-in default.
void setMaxOutBufferSizeFn(MaxOutBufferSizeFn fn);

}  // namespace rdr
