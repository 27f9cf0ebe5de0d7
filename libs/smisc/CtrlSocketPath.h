// Where a server's local sockets ("CtrlComms", "ConnTransfer") live, for the
// server and its clients alike. In user and virtual mode it is the user's
// private socket directory below /tmp; in service mode one directory under
// /run that root owns with mode 0700: a name below /tmp could be made first
// by any local account, which would then hold the service's sockets.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/String.h"

namespace smisc {

constexpr const char* kServiceSocketDir = "/run/tvqservice";

// "<dir>/<app>.<name>", followed by ".<display>.<instance>" unless both are
// 0. The directory must be (or is made) a real directory owned by the
// effective user with mode 0700, else plat::Exception "Unsafe directory
// ...". `serviceDir` replaces kServiceSocketDir (tests).
plat::String serverSocketPath(const char* name, uint32_t display, uint32_t instance,
                              const char* serviceDir = nullptr);

}  // namespace smisc
