/*
 * Each accessor holds its object as a function-local static, so the first call constructs it and
 * later calls return the same one. The arrays at the end call all the accessors during static
 * initialisation, so construction doesn't wait for a first use.
 */
#include "kqcore/base/io/UdpParams.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {

plat::LogSrc& udpDgramLog() {
  static plat::LogSrc src("UdpDgram");
  return src;
}

plat::LogSrc& udpListenerLog() {
  static plat::LogSrc src("UdpListener");
  return src;
}

plat::IntParameter& udpLossRateParam() {
  static plat::IntParameter p("_UdpLossRate", "", 0, true, nullptr, 0, 100);
  return p;
}

// The default equals the upper bound, far above the 65535 bytes a UDP length field can express, so
// no datagram is too long until this is lowered.
plat::IntParameter& udpMtuParam() {
  static plat::IntParameter p("_UdpMtu", "", 2147483647, true, nullptr, 100, 2147483647);
  return p;
}

plat::IntParameter& udpRcvBufParam() {
  static plat::IntParameter p("UdpRcvBuf",
                              "The size in bytes to request for UDP socket receive buffers",
                              1536000, true, nullptr, 1500, 2147483647);
  return p;
}

plat::IntParameter& udpSndBufParam() {
  static plat::IntParameter p("UdpSndBuf",
                              "The size in bytes to request for UDP socket send buffers", 768000,
                              true, nullptr, 1500, 2147483647);
  return p;
}

namespace {

// Log sources first, then the parameters, as they are listed.
[[maybe_unused]] plat::LogSrc* const eagerLogs[] = {&udpDgramLog(), &udpListenerLog()};
// Braced initialisers run left to right, which fixes the construction order unless another static
// initialiser called an accessor earlier.
[[maybe_unused]] plat::IntParameter* const eagerParams[] = {&udpLossRateParam(), &udpMtuParam(),
                                                            &udpRcvBufParam(), &udpSndBufParam()};

}  // namespace

}  // namespace io
