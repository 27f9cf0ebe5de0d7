/*
 * Walks a directory with readdir, building each entry's path in one buffer whose first dirLen_
 * characters, ending in '/', stay fixed.
 */
#include "kqcore/base/os/DirEnum.h"

#include <cerrno>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"

namespace os {

DirEnum::DirEnum(const char* path) : dir_(nullptr), dirLen_(0) {
  path_.append(path);
  dirLen_ = path_.length();
  PLAT_ASSERT(dirLen_ > 0);
  dir_ = opendir(path);
  if (!dir_) throw plat::StdlibException("opendir(%s)", path);
  if (path_.c_str()[dirLen_ - 1] != '/') {
    path_.append("/");
    dirLen_++;
  }
}

DirEnum::~DirEnum() {
  closedir(dir_);
}

const char* DirEnum::next() {
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno first tells them apart.
    errno = 0;
    struct dirent* e = readdir(dir_);
    if (!e) {
      if (errno != 0) throw plat::SystemException("readdir", errno);
      path_.truncate(dirLen_);
      return nullptr;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    path_.truncate(dirLen_);
    path_.append(e->d_name);
    // Points at the bare name inside path_, so the next call overwrites it.
    return path_.c_str() + dirLen_;
  }
}

}  // namespace os
