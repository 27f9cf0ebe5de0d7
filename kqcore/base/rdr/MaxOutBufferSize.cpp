#include "kqcore/base/rdr/MaxOutBufferSize.h"

#include <atomic>

namespace rdr {

namespace {
std::atomic<MaxOutBufferSizeFn> getter{nullptr};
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
