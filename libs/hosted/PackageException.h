#pragma once

#include "kqcore/base/plat/Exception.h"

namespace hosted {

// A malformed package or a missing section; type "PackageException".
class PackageException : public plat::Exception {
 public:
  explicit PackageException(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace hosted
