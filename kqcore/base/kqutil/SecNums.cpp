/*
 * Searches a list of numbers and moves it to and from a stream. Entries have 32 bits in memory but
 * 16 on the wire, so writing has a range to check and reading has none.
 */
#include "kqcore/base/kqutil/SecNums.h"

#include <algorithm>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace kqutil {

bool SecNums::contains(uint32_t number) const {
  return std::find(begin(), end(), number) != end();
}

void SecNums::read(rdr::InStream& in) {
  clear();
  int count = in.readU16();
  // The count is at most 65535, which bounds this reservation whatever the input says.
  reserve(size_t(count));
  for (int i = 0; i < count; i++) push_back(in.readU16());
}

void SecNums::write(rdr::OutStream& out) const {
  PLAT_ASSERT(size() < 65536);
  // Cutting a number to its low 16 bits would announce another type.
  for (uint32_t n : *this)
    if (n > 0xffff) throw plat::Exception(0, "Security type %u out of range", unsigned(n));
  out.writeU16(uint16_t(size()));
  for (uint32_t n : *this) out.writeU16(uint16_t(n));
}

}  // namespace kqutil
