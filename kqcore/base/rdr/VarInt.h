// Variable-length integers: little-endian groups of 7 bits, one a byte, bit 7
// set while another byte follows. Writers use the fewest groups (a signed
// value as two's complement in 7 x groups bits) and pad up to minLength with
// zero groups, or all-ones groups for a negative value. At most 3 bytes for
// 16-bit types, 5 for 32-bit and 10 for 64-bit; readers throw
// plat::ProtocolError for a longer form or one with bits beyond the type.
#pragma once

#include <cstdint>

namespace rdr {

class InStream;
class OutStream;

void writeVarU16(OutStream& os, uint16_t v, int minLength = 1);
void writeVarS16(OutStream& os, int16_t v, int minLength = 1);
void writeVarU32(OutStream& os, uint32_t v, int minLength = 1);
void writeVarS32(OutStream& os, int32_t v, int minLength = 1);
void writeVarU64(OutStream& os, uint64_t v, int minLength = 1);
void writeVarS64(OutStream& os, int64_t v, int minLength = 1);

uint16_t readVarU16(InStream& is);
int16_t readVarS16(InStream& is);
uint32_t readVarU32(InStream& is);
int32_t readVarS32(InStream& is);
uint64_t readVarU64(InStream& is);
int64_t readVarS64(InStream& is);

}  // namespace rdr
