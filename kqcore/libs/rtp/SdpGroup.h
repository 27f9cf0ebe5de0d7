// One "a=group" line: semantics (such as "BUNDLE") and the MIDs it groups.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace rdr {
class OutStream;
}

namespace rtp {

struct SdpGroup {
  // From space-separated fields: the semantics, then the MIDs.
  void parse(const char* text);
  bool contains(const char* mid) const;
  // Drops every copy of `mid`.
  void remove(const char* mid);
  // Same semantics, and each side's MIDs all in the other.
  bool operator==(const SdpGroup& other) const;
  // The line "a=group:<semantics> <mid>..." without line end.
  void write(rdr::OutStream& out) const;

  plat::String semantics;
  std::vector<plat::String> mids;
};

}  // namespace rtp
