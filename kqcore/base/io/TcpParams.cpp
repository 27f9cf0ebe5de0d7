/*
 * Makes four named log sources as function-local statics, which C++ constructs once, on the first
 * call, even when threads race. The file-scope initialisers run in order of appearance: first the
 * message registration, then the table that calls the accessors.
 */
#include "kqcore/base/io/TcpParams.h"

#include "kqcore/base/io/IpInfoMessages.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

// The transports log translated texts: the catalogue comes before the
// sources.
[[maybe_unused]] const int tcpParamsMessagesRegistered = registerIoMessages();

}  // namespace

plat::LogSrc& tcpAddrConnectorLog() {
  static plat::LogSrc src("TcpAddrConnector");
  return src;
}

plat::LogSrc& tcpConnectorLog() {
  static plat::LogSrc src("TcpConnector");
  return src;
}

plat::LogSrc& tcpIoLog() {
  static plat::LogSrc src("TcpIo");
  return src;
}

plat::LogSrc& tcpListenerManagerLog() {
  static plat::LogSrc src("TcpListenerManager");
  return src;
}

namespace {

// Without these calls a lookup by name would miss a source until something logged through it.
[[maybe_unused]] plat::LogSrc* const eager[] = {&tcpAddrConnectorLog(), &tcpConnectorLog(),
                                                &tcpIoLog(), &tcpListenerManagerLog()};

}  // namespace

}  // namespace io
