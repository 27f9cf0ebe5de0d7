// Executables on disk: the PATH search and facts read from the file itself.
#pragma once

#include "kqcore/base/plat/String.h"

namespace os {

// The absolute, clean path of an executable regular file, or null. A name with
// "/" is taken as it is; otherwise, only with `searchPath`, each element of
// PATH is tried in order and the first one where "<element>/<name>" exists
// decides (an empty element is the root directory). Throws plat::Exception
// "PATH contains invalid '~' character" when the search reaches such an
// element.
plat::String findExecutable(const char* name, bool searchPath);

// The path itself (not a link target) is owned by root, set-uid and
// executable by its owner.
bool isSetuidRootExecutable(const char* path);

// The program interpreter an ELF executable names, or null when it names none
// (a static executable). Throws plat::Exception "Not an ELF file" / "Unknown
// ELF class", or the file reading errors.
plat::String getElfInterpreter(const char* path);

}  // namespace os
