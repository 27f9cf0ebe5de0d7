#include "tools/refviewer/RfbVarint.h"

#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

// The raw groups and their bit count.
uint64_t readGroups(const uint8_t*& p, const uint8_t* end, int bits, int& groupBits) {
  int maxBytes = bits == 16 ? 3 : 5;
  uint64_t v = 0;
  for (int i = 0;; i++) {
    if (p == end) protocolError("varint ends early");
    uint8_t b = *p++;
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      groupBits = 7 * (i + 1);
      return v;
    }
    if (i + 1 == maxBytes) protocolError("too many varint bytes");
  }
}

}  // namespace

uint32_t readVarUnsigned(const uint8_t*& p, const uint8_t* end, int bits, size_t* used) {
  const uint8_t* start = p;
  int groupBits = 0;
  uint64_t v = readGroups(p, end, bits, groupBits);
  if (used) *used = size_t(p - start);
  if (v >> bits) protocolError("excess varint precision");
  return uint32_t(v);
}

int32_t readVarSigned(const uint8_t*& p, const uint8_t* end, int bits) {
  int groupBits = 0;
  uint64_t v = readGroups(p, end, bits, groupBits);
  // Sign-extend from the top group bit, then every bit from the type's
  // sign bit up must be the same.
  int64_t s = int64_t(v << (64 - groupBits)) >> (64 - groupBits);
  int64_t limit = int64_t(1) << (bits - 1);
  if (s < -limit || s >= limit) protocolError("excess varint precision");
  return int32_t(s);
}

}  // namespace refviewer
