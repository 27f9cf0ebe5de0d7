// Default maximum buffer size of buffered output streams made without one:
// the current value of the parameter MaxOutBufferSize (default 134217728,
// minimum 16384). The parameter lives in the configuration layer, which
// installs its getter here; until then the default is used.
#pragma once

namespace rdr {

constexpr int kDefaultMaxOutBufferSize = 134217728;
constexpr int kMinMaxOutBufferSize = 16384;

using MaxOutBufferSizeFn = int (*)();

int maxOutBufferSize();
// Null restores the built-in default.
void setMaxOutBufferSizeFn(MaxOutBufferSizeFn fn);

}  // namespace rdr
