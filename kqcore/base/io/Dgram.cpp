/*
 * Holds what datagram transports share: typed exceptions, payload rate arithmetic, the batch size
 * setting and default methods. The default sendBatch turns the exceptions of the virtual send into
 * a count, so a transport that implements only send can be used in batches.
 */
#include "kqcore/base/io/Dgram.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {

DgramFragException::DgramFragException() : plat::Exception("Datagram exceeds MTU") {
  setType("DgramFragmentation");
}

DgramDropException::DgramDropException() : plat::Exception("Datagram dropped from queue") {
  setType("DgramDrop");
}

DgramAbortException::DgramAbortException() : plat::Exception("UDP configuration changed") {
  setType("DgramAbort");
}

int64_t rateLessHeaders(int64_t rate, int mtu, int headerBytes) {
  if (rate == -1 || mtu <= 0) return rate;
  // For rate 1000000, mtu 1000 and 50 header bytes, 50000 comes off and 950000 is left.
  // Multiplying before dividing keeps the fraction 50/1000 from truncating to 0.
  return rate - rate * headerBytes / mtu;
}

plat::IntParameter& dgramBatchSizeParam() {
  static plat::IntParameter p("DgramBatchSize",
                              "The maximum number of datagrams to process from one peer before "
                              "yielding",
                              20, true, nullptr, 1, 10000);
  return p;
}

namespace {

// Creates the parameter during static initialisation instead of at the first call.
[[maybe_unused]] plat::IntParameter* const eagerBatchSize = &dgramBatchSizeParam();

}  // namespace

int Dgram::sendBatch(int count, const DgramOut* dgrams) {
  for (int i = 0; i < count; i++) {
    try {
      send(dgrams[i].count, dgrams[i].ranges);
    } catch (DgramDropException&) {
      return i;
    } catch (plat::Exception&) {
      if (i == 0) throw;
      return i;
    }
  }
  return count;
}

void Dgram::raiseMaxRecvSize(int) {
  PLAT_ASSERT_MSG(false, "unimplemented");
}

void Dgram::setAttachment(void*) {
  PLAT_ASSERT_MSG(false, "unimplemented");
}

}  // namespace io
