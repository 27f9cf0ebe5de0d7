/*
 * Points the platform layer's three hooks at this library's functions; repeated calls just store
 * the same pointers again.
 */
#include "kqcore/base/os/PlatHooks.h"

#include "kqcore/base/os/PowerMonitor.h"
#include "kqcore/base/os/TmpDir.h"
#include "kqcore/base/plat/FatalHooks.h"
#include "kqcore/base/plat/PowerHooks.h"
#include "kqcore/base/plat/SharedMem.h"

namespace os {

void installPlatHooks() noexcept {
  plat::setStackTraceHook(&getStackTrace);
  plat::setPowerMonitorHook(&PowerMonitor::setCallback);
  plat::SharedMem::setUserTmpDirHook(&getUserTmpDir);
}

namespace {
// The comma expression runs the installation during static initialisation and yields true.
[[maybe_unused]] const bool hooksAtStart = (installPlatHooks(), true);
}  // namespace

}  // namespace os
