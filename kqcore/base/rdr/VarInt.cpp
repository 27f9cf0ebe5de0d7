/*
 * Converts integers to and from 7-bit groups through one 64-bit path. The public functions just
 * choose signedness, width and maximum length; signed values are widened with their sign so that
 * writeVar and groupsNeeded can treat all widths alike. readVar rebuilds the 64-bit value and
 * refuses bits outside the type, so the narrowing casts in the readers lose nothing.
 */
#include "kqcore/base/rdr/VarInt.h"

#include <algorithm>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rdr {

namespace {

// Group i of v; past the 64 bits it repeats the top bit of a signed value
// and is 0 for an unsigned one.
uint8_t group(uint64_t v, bool isSigned, int i) {
  int shift = 7 * i;
  if (shift >= 64) return isSigned && int64_t(v) < 0 ? 0x7f : 0;
  if (isSigned) return uint8_t((int64_t(v) >> shift) & 0x7f);
  return uint8_t((v >> shift) & 0x7f);
}

// The fewest groups that hold v.
int groupsNeeded(uint64_t v, bool isSigned) {
  // Stopping at 10 keeps the shifts below 64 bits; ten groups hold any 64-bit value.
  int n = 1;
  for (; n < 10; n++) {
    int bits = 7 * n;
    if (isSigned) {
      int64_t s = int64_t(v);
      int64_t lim = int64_t(1) << (bits - 1);
      // One signed group covers -64 to 63, as its top bit is the sign. So 64 takes two groups
      // signed but one unsigned.
      if (s >= -lim && s < lim) break;
    } else if ((v >> bits) == 0) {
      break;
    }
  }
  return n;
}

void writeVar(OutStream& os, uint64_t v, bool isSigned, int minLength, int maxLength) {
  // Capping minLength keeps the padded form within what the reader accepts and within bytes[10].
  int n = std::max(groupsNeeded(v, isSigned), std::min(minLength, maxLength));
  uint8_t bytes[10];
  for (int i = 0; i < n; i++) bytes[i] = uint8_t(group(v, isSigned, i) | (i + 1 < n ? 0x80 : 0));
  os.writeBytes(bytes, n);
}

// The value's bits, sign-extended for a signed type.
uint64_t readVar(InStream& is, int typeBits, bool isSigned) {
  // Gives 3 for 16 bits, 5 for 32 and 10 for 64.
  const int maxLength = typeBits / 7 + 1;
  uint64_t v = 0;
  for (int i = 0; i < maxLength; i++) {
    uint8_t b = is.readU8();
    uint64_t bits = b & 0x7f;
    int shift = 7 * i;
    if (shift < 64) v |= bits << shift;
    if (i + 1 == maxLength) {
      if (b & 0x80) throw plat::ProtocolError("too many varint bytes");
      // The type's bits in this byte; for a signed type the rest must repeat
      // the top one of them.
      int inType = typeBits - shift;
      // For 16 bits the third byte holds 2 bits of the type. Signed 0x7e gives 0x3f, equal to
      // ones, and passes; 0x7c gives 0x3e and fails. Unsigned 0x04 gives 1 and fails, as only 0
      // may remain.
      uint64_t above = isSigned ? bits >> (inType - 1) : bits >> inType;
      uint64_t ones = isSigned ? 0x7fu >> (inType - 1) : 0;
      if (above != 0 && above != ones) throw plat::ProtocolError("excess varint precision");
    }
    if (!(b & 0x80)) {
      // Bit 6 of the last byte is the sign: a single 0x7f becomes -1 once the bits from 7 up are
      // filled. After ten bytes bit 63 is already in place, and a shift by 70 would be undefined.
      if (isSigned && (b & 0x40) && shift + 7 < 64) v |= ~uint64_t(0) << (shift + 7);
      return v;
    }
  }
  return v;
}

}  // namespace

void writeVarU16(OutStream& os, uint16_t v, int minLength) {
  writeVar(os, v, false, minLength, 3);
}
void writeVarS16(OutStream& os, int16_t v, int minLength) {
  writeVar(os, uint64_t(int64_t(v)), true, minLength, 3);
}
void writeVarU32(OutStream& os, uint32_t v, int minLength) {
  writeVar(os, v, false, minLength, 5);
}
void writeVarS32(OutStream& os, int32_t v, int minLength) {
  writeVar(os, uint64_t(int64_t(v)), true, minLength, 5);
}
void writeVarU64(OutStream& os, uint64_t v, int minLength) {
  writeVar(os, v, false, minLength, 10);
}
void writeVarS64(OutStream& os, int64_t v, int minLength) {
  writeVar(os, uint64_t(v), true, minLength, 10);
}

uint16_t readVarU16(InStream& is) {
  return uint16_t(readVar(is, 16, false));
}
int16_t readVarS16(InStream& is) {
  return int16_t(readVar(is, 16, true));
}
uint32_t readVarU32(InStream& is) {
  return uint32_t(readVar(is, 32, false));
}
int32_t readVarS32(InStream& is) {
  return int32_t(readVar(is, 32, true));
}
uint64_t readVarU64(InStream& is) {
  return readVar(is, 64, false);
}
int64_t readVarS64(InStream& is) {
  return int64_t(readVar(is, 64, true));
}

}  // namespace rdr
