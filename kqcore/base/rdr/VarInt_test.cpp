/*
 * Checks the variable-length integer functions in three ways: a table of exact encodings run in
 * both directions, a table of malformed inputs with their error texts, and a round trip over the
 * 16-bit range. Two local helpers, writeVar and readVar, turn a type tag into a call of the
 * matching function, so one table can mix the six types. Values travel as int64_t, and the
 * unsigned 64-bit maximum is therefore written as -1.
 */
#include "kqcore/base/rdr/VarInt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace rdr {
namespace {

using VarBytes = std::vector<uint8_t>;

enum class VarType { U16, S16, U32, S32, U64, S64 };

VarBytes writeVar(VarType t, int64_t v, int minLength) {
  MemOutStream out;
  switch (t) {
    case VarType::U16:
      writeVarU16(out, uint16_t(v), minLength);
      break;
    case VarType::S16:
      writeVarS16(out, int16_t(v), minLength);
      break;
    case VarType::U32:
      writeVarU32(out, uint32_t(v), minLength);
      break;
    case VarType::S32:
      writeVarS32(out, int32_t(v), minLength);
      break;
    case VarType::U64:
      writeVarU64(out, uint64_t(v), minLength);
      break;
    case VarType::S64:
      writeVarS64(out, v, minLength);
      break;
  }
  // The bytes are copied out because the stream, and its buffer with it, ends with this function.
  return VarBytes(out.data(), out.data() + out.length());
}

// The value read, as the type's bits widened like the type (unsigned zero-,
// signed sign-extended); also checks that the bytes are used up.
int64_t readVar(VarType t, const VarBytes& b) {
  MemInStream in(b.data(), int(b.size()));
  int64_t v = 0;
  switch (t) {
    case VarType::U16:
      v = readVarU16(in);
      break;
    case VarType::S16:
      v = readVarS16(in);
      break;
    case VarType::U32:
      v = readVarU32(in);
      break;
    case VarType::S32:
      v = readVarS32(in);
      break;
    case VarType::U64:
      // Values from 2^63 up turn negative here, matching how the tables spell them.
      v = int64_t(readVarU64(in));
      break;
    case VarType::S64:
      v = readVarS64(in);
      break;
  }
  // Padding groups must be consumed too, or the next item in a stream would start in the wrong
  // place. A read that throws does not get this far.
  EXPECT_EQ(in.pos(), int(b.size()));
  return v;
}

// One row serves both directions: bytes is the expected output for value and minLength, and also
// the input that must read back as value.
struct VarIntCase {
  VarType type;
  int64_t value;
  int minLength;
  VarBytes bytes;
};

TEST(VarInt, WritesAndReadsTheEdges) {
  // The rows sit on both sides of the length limits. Worked example for -315: in 14 bits it is
  // 16384 - 315 = 16069; the low 7 bits are 0x45, sent as 0xc5 with the continuation bit, and the
  // rest is 125, or 0x7d. Signed 8192 needs a third group because two reach just 8191.
  const VarIntCase cases[] = {
      {VarType::U16, 0, 1, {0x00}},
      {VarType::U16, 64, 1, {0x40}},
      {VarType::U16, 127, 1, {0x7f}},
      {VarType::U16, 128, 1, {0x80, 0x01}},
      {VarType::U16, 1, 2, {0x81, 0x00}},
      {VarType::U16, 7, 2, {0x87, 0x00}},
      {VarType::U16, 16383, 2, {0xff, 0x7f}},
      {VarType::U16, 16384, 2, {0x80, 0x80, 0x01}},
      {VarType::U16, 65535, 1, {0xff, 0xff, 0x03}},
      // A minimum beyond the type's maximum length is capped.
      {VarType::U16, 1, 9, {0x81, 0x80, 0x00}},
      {VarType::S16, 0, 1, {0x00}},
      {VarType::S16, 63, 1, {0x3f}},
      {VarType::S16, 64, 1, {0xc0, 0x00}},
      {VarType::S16, -1, 1, {0x7f}},
      {VarType::S16, -1, 2, {0xff, 0x7f}},
      {VarType::S16, -64, 1, {0x40}},
      {VarType::S16, -65, 1, {0xbf, 0x7f}},
      {VarType::S16, -315, 1, {0xc5, 0x7d}},
      {VarType::S16, 32767, 1, {0xff, 0xff, 0x01}},
      {VarType::S16, -32768, 1, {0x80, 0x80, 0x7e}},
      {VarType::S16, 5, 3, {0x85, 0x80, 0x00}},
      {VarType::S16, -2, 3, {0xfe, 0xff, 0x7f}},
      {VarType::U32, 4294967295, 1, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {VarType::U32, 268435456, 1, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {VarType::S32, 2147483647, 1, {0xff, 0xff, 0xff, 0xff, 0x07}},
      {VarType::S32, -2147483647 - 1, 1, {0x80, 0x80, 0x80, 0x80, 0x78}},
      {VarType::S32, -8192, 1, {0x80, 0x40}},
      {VarType::S32, 8192, 1, {0x80, 0xc0, 0x00}},
      {VarType::U64, -1, 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {VarType::S64, INT64_MAX, 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}},
      {VarType::S64, INT64_MIN, 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}},
      {VarType::S64, -1, 12, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const VarIntCase& c : cases) {
    // Adds the row's type and value to a failure message, since the loop shares its source lines
    // among all rows.
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " value " << c.value);
    EXPECT_EQ(writeVar(c.type, c.value, c.minLength), c.bytes);
    EXPECT_EQ(readVar(c.type, c.bytes), c.value);
  }
}

TEST(VarInt, RejectsOverlongAndExcessForms) {
  // Where the last permitted byte has its continuation bit set, the length error wins, even if
  // bits beyond the type are set as well, as in the row of five 0xff. For S16, 0x02 in the third
  // byte sets bit 15, the sign, without the copies above it; 0x7c sets the copies but not the
  // sign.
  const struct {
    VarType type;
    VarBytes bytes;
    const char* error;
  } cases[] = {
      {VarType::S16, {0x80, 0x80, 0x80}, "Protocol error: too many varint bytes"},
      {VarType::U16, {0x80, 0x80, 0x04}, "Protocol error: excess varint precision"},
      {VarType::U32, {0x80, 0x80, 0x80, 0x80, 0x10}, "Protocol error: excess varint precision"},
      {VarType::U64,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       "Protocol error: excess varint precision"},
      {VarType::U32, {0xff, 0xff, 0xff, 0xff, 0xff}, "Protocol error: too many varint bytes"},
      // Bits above a signed type must repeat its sign bit.
      {VarType::S16, {0x80, 0x80, 0x02}, "Protocol error: excess varint precision"},
      {VarType::S16, {0x80, 0x80, 0x7c}, "Protocol error: excess varint precision"},
      {VarType::S32, {0x80, 0x80, 0x80, 0x80, 0x08}, "Protocol error: excess varint precision"},
      {VarType::S64,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       "Protocol error: excess varint precision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type));
    try {
      readVar(c.type, c.bytes);
      // Reached when nothing was thrown; it records the failure and lets the remaining rows run.
      ADD_FAILURE() << "no error";
    } catch (plat::ProtocolError& e) {
      EXPECT_STREQ(e.str(), c.error);
    }
  }
}

TEST(VarInt, RoundTripsEverySixteenBitValue) {
  // The counter is wider than 16 bits because an int16_t could not pass 32767 to end the loop.
  for (int32_t v = -32768; v <= 32767; v++) {
    ASSERT_EQ(readVar(VarType::S16, writeVar(VarType::S16, v, 1)), v);
    // The mask turns the negative half into 32768 to 65535, so one loop covers both types
    // completely. ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(readVar(VarType::U16, writeVar(VarType::U16, v & 0xffff, 1)), v & 0xffff);
  }
}

}  // namespace
}  // namespace rdr
