// The platform layer reaches this library through hooks (plat/FatalHooks.h,
// plat/PowerHooks.h, plat/ProcessIdentity.h). installPlatHooks fills in the
// ones this library provides:
//   - plat::setStackTraceHook(os::getStackTrace), so a fatal assertion logs
//     the stack of the failing thread;
//   - plat::setPowerMonitorHook(os::PowerMonitor::setCallback), so
//     plat::AbsoluteTimer hears of resumes from suspend;
//   - plat::SharedMem::setUserTmpDirHook(os::getUserTmpDir), so shared
//     memory bookkeeping uses the same checked per-user directory.
// The process identity (plat::ProcessIdentity) is set by os::AppInfo's
// setters rather than here.
//
// It runs from a static initialiser of this library and again from
// os::AppInfo::setApp and os::AppLoop's constructor, so any program that sets
// its identity or runs the main loop has the hooks; calling it again does no
// harm.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace os {

void installPlatHooks() noexcept;

// The calling thread's stack, innermost first without this function itself:
// at most 62 lines "%2d %s" (frame number from 1, the system's symbol text).
// Empty when fewer than two frames are known.
void getStackTrace(std::vector<plat::String>& lines);

}  // namespace os
