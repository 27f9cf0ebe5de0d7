#include "kqcore/base/io/TransferForm.h"

#include <algorithm>

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace io {

void writeS64(rdr::OutStream& os, int64_t v) {
  os.writeU32(uint32_t(uint64_t(v) >> 32));
  os.writeU32(uint32_t(uint64_t(v)));
}

int64_t readS64(rdr::InStream& is) {
  uint64_t high = is.readU32();
  return int64_t((high << 32) | is.readU32());
}

void writeScaled(rdr::OutStream& os, double v) {
  writeS64(os, int64_t(v * 1000000));
}

double readScaled(rdr::InStream& is) {
  return double(readS64(is)) / 1000000.0;
}

// Ages are written plus one, so that a stamp taken at `now` stays apart from
// "never"; a stamp from the future (it cannot be) counts as taken now.
int64_t ageOf(plat::Time stamp, plat::Time now) {
  if (stamp == 0) return 0;
  return std::max<int64_t>(now - stamp, 0) + 1;
}

plat::Time rebase(int64_t age, plat::Time now) {
  if (age <= 0) return 0;
  plat::Time stamp = now - (age - 1);
  // 0 means "never": one unit off keeps the sample.
  return stamp == 0 ? -1 : stamp;
}

}  // namespace io
