#pragma once

#include "kqcore/base/rdr/OutStream.h"
#include "libs/hosted/PackageReader.h"

namespace hosted {

// Builds a package (format in PackageReader.h); sections come out in name
// order.
class PackageWriter {
 public:
  // Sets or replaces a section with a copy of the data.
  void set(const char* name, int length, const void* data);
  // The whole package, then a flush.
  void write(rdr::OutStream& out) const;

 private:
  PackageSections sections_;
};

}  // namespace hosted
