#include "kqcore/base/io/BbrCallback.h"

#include "kqcore/base/io/TransferForm.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace io {

void BbrPacketState::writeState(rdr::OutStream& os, plat::Time now) const {
  writeS64(os, delivered);
  writeS64(os, ageOf(deliveredTime, now));
  writeS64(os, ageOf(sentTime, now));
  writeS64(os, sentBytes);
  writeS64(os, packetNumber);
  writeS64(os, int64_t(reserved));
  writeScaled(os, sendRate);
  os.writeU8(appLimited ? 1 : 0);
}

void BbrPacketState::readState(rdr::InStream& is, plat::Time now) {
  delivered = readS64(is);
  deliveredTime = rebase(readS64(is), now);
  sentTime = rebase(readS64(is), now);
  sentBytes = readS64(is);
  packetNumber = readS64(is);
  reserved = uint64_t(readS64(is));
  sendRate = readScaled(is);
  appLimited = is.readU8() != 0;
}

}  // namespace io
