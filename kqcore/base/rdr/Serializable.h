// An object whose complete state can be written to a stream and read back in
// another process (a live connection moving between processes).
#pragma once

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rdr {

class Serializable {
 public:
  virtual ~Serializable() = default;
  // Restores the object; a bad state throws and leaves it as it was.
  virtual void readState(InStream& in) = 0;
  virtual void writeState(OutStream& out) = 0;
};

}  // namespace rdr
