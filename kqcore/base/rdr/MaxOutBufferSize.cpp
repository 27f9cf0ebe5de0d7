#include "kqcore/base/rdr/MaxOutBufferSize.h"

#include <atomic>
#include <climits>

#include "kqcore/base/plat/TypedParameters.h"

namespace rdr {

namespace {

std::atomic<MaxOutBufferSizeFn> getter{nullptr};

plat::IntParameter& maxOutBufferSizeParam() {
  static plat::IntParameter param(
      "MaxOutBufferSize",
      "The maximum number of bytes to buffer internally when writing to slow connections.  "
      "Larger values improve concurrency, smaller values reduce memory usage.  Changes to this "
      "setting affect new connections only.",
      kDefaultMaxOutBufferSize, true, nullptr, kMinMaxOutBufferSize, INT_MAX);
  return param;
}

// Streams are made on every thread; the parameter is set on the main one.
plat::ThreadSafeParamGetter<int>& paramGetter() {
  static plat::ThreadSafeParamGetter<int> g(maxOutBufferSizeParam());
  return g;
}

int paramValue() {
  return paramGetter().get();
}

// Registered before main runs, so that it can be set from the command line.
[[maybe_unused]] const bool maxOutBufferSizeRegistered =
    (paramGetter(), setMaxOutBufferSizeFn(&paramValue), true);

}  // namespace

int maxOutBufferSize() {
  MaxOutBufferSizeFn fn = getter.load(std::memory_order_acquire);
  if (!fn) return kDefaultMaxOutBufferSize;
  int v = fn();
  return v < kMinMaxOutBufferSize ? kMinMaxOutBufferSize : v;
}

void setMaxOutBufferSizeFn(MaxOutBufferSizeFn fn) {
  getter.store(fn, std::memory_order_release);
}

}  // namespace rdr
