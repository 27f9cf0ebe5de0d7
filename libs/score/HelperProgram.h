// Where the server finds its helper programs (the user interface, the agent,
// the PAM and service helpers): beside its own executable only. PATH is never
// searched, so a directory an unprivileged user controls cannot supply a
// program that the server, often root, then runs.
#pragma once

#include "kqcore/base/plat/String.h"

namespace score {

// "<directory of this executable>/<name>" when that is an executable
// regular file, else null. A name with "/" is refused (null).
plat::String helperProgramPath(const char* name);
// The same for a program that root runs before it drops to another account:
// run as root, one that others could swap throws (plat::checkRootProgramTrusted).
plat::String trustedHelperProgramPath(const char* name);

}  // namespace score
