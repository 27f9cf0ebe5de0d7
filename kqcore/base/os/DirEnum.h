// Lists the entries of one directory, without "." and "..".
#pragma once

#include <dirent.h>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/NonCopyable.h"

namespace os {

class DirEnum : private plat::NonCopyable {
 public:
  // Throws plat::StdlibException "opendir(%s)". An empty path is a fatal
  // assertion.
  explicit DirEnum(const char* path);
  ~DirEnum();

  // The next entry's name, or null at the end. Throws plat::SystemException
  // "readdir".
  const char* next();
  // The directory with one trailing "/" and, after next(), the entry's name.
  const char* path() const { return path_.c_str(); }

 private:
  DIR* dir_;
  plat::DString path_;
  int dirLen_;
};

}  // namespace os
