/*
 * Builds the path of a named local socket: outside service mode a helper chooses the whole path,
 * while in service mode the directory is secured first and the name is put together here.
 */
#include "libs/smisc/CtrlSocketPath.h"

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/os/TmpDir.h"
#include "kqcore/base/plat/DString.h"
#include "libs/score/ServerMode.h"

namespace smisc {

plat::String serverSocketPath(const char* name, uint32_t display, uint32_t instance,
                              const char* serviceDir) {
  if (score::serverMode() != score::kModeService)
    return os::makeNamedPipePath(name, nullptr, nullptr, display, int(instance));
  const char* dir = serviceDir ? serviceDir : kServiceSocketDir;
  os::makePrivateDir(dir);
  plat::DString out;
  out.appendf("%s/%s.%s", dir, os::AppInfo::getApp(), name);
  // Either number being set prints both, so display 3 with instance 0 ends in ".3.0".
  if (display != 0 || instance != 0) out.appendf(".%u.%u", unsigned(display), unsigned(instance));
  return plat::String(out.c_str());
}

}  // namespace smisc
