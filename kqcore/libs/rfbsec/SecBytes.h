// Byte helpers of the security types: reads that always land in the
// caller's buffer, and random bytes from the process generator.
#pragma once

#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/rdr/InStream.h"

namespace rfbsec {

// InStream::readBytes may answer with a pointer into its window.
inline void readInto(rdr::InStream& is, void* out, int n) {
  const uint8_t* p = is.readBytes(out, n);
  if (p != out) memcpy(out, p, size_t(n));
}

inline void fillRandom(void* out, int n) {
  crypto::RandomStream rs;
  // Its own readBytes: the base one takes at most one 16-byte block.
  const uint8_t* p = rs.readBytes(out, n);
  if (p != out) memcpy(out, p, size_t(n));
}

}  // namespace rfbsec
