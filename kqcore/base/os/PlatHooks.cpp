#include "kqcore/base/os/PlatHooks.h"

#include "kqcore/base/plat/FatalHooks.h"

namespace os {

void installPlatHooks() noexcept {
  plat::setStackTraceHook(&getStackTrace);
}

namespace {
[[maybe_unused]] const bool hooksAtStart = (installPlatHooks(), true);
}  // namespace

}  // namespace os
