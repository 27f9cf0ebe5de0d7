#include "libs/score/HelperProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kqcore/base/os/AppInfo.h"

namespace score {

plat::String helperProgramPath(const char* name) {
  if (!name || !*name || std::strchr(name, '/')) return plat::String();
  const char* exe = os::getExecutablePath();
  if (!exe) return plat::String();
  const char* slash = std::strrchr(exe, '/');
  plat::String path = plat::String::format("%.*s/%s", int(slash ? slash - exe : 0), exe, name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
    return plat::String();
  return path;
}

}  // namespace score
