/*
 * Prepares a connected TCP socket for use and supplies text names for its two ends. An established
 * socket is set up in the constructor and a connecting one in connectDone; both finish with
 * markIfLocal. The name getters read the addresses cached by localInfo and peerInfo, and turn a
 * thrown lookup error into a log line and a fallback text.
 */
#include "kqcore/base/io/TcpIo.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpInfoMessages.h"
#include "kqcore/base/io/TcpParams.h"
#include "kqcore/base/io/TcpSocket.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

[[maybe_unused]] const int tcpIoMessagesRegistered = registerIoMessages();

void logNameError(const char* what, const plat::Exception& e) {
  tcpIoLog().info("%s error: %s", what, e.str());
}

// Null equals only null, so a null name and an empty one count as different.
bool sameText(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

TcpIo::TcpIo(int fd_, bool ownsFd_, bool connecting_, int inBufferSize, int outMaxBufferSize)
    : FdIo(fd_, ownsFd_, connecting_, inBufferSize, outMaxBufferSize, true) {
  // A socket still connecting has no peer to ask for, so peerInfo would throw here.
  if (connecting_) return;
  setTcpDelay(fd, false);
  localInfo();
  peerInfo();
  markIfLocal();
}

TcpIo::~TcpIo() = default;

const IpInfo& TcpIo::localInfo() {
  // The pointer is set only when the IpInfo constructor returns, so a throw leaves it null and the
  // next call asks again.
  if (!local_) local_ = std::make_unique<IpInfo>(fd, true);
  return *local_;
}

const IpInfo& TcpIo::peerInfo() {
  if (!peer_) peer_ = std::make_unique<IpInfo>(fd, false);
  return *peer_;
}

void TcpIo::markIfLocal() {
  if (localInfo().isLoopback() && peerInfo().isLoopback()) addFlag("secureTransport");
}

void TcpIo::connectDone() {
  // Comes first, so a socket without a peer throws before its options are touched.
  peerInfo();
  setTcpDelay(fd, false);
  applyDscpIfValid(fd);
  localInfo();
  markIfLocal();
}

void TcpIo::setPeerName(const char* name) {
  // An equal name returns before the cached texts are dropped, so pointers already handed out stay
  // usable.
  if (sameText(name, peerName_.get())) return;
  peerName_ = plat::String(name);
  peerEndpoint_ = plat::String();
  displayName_ = plat::String();
}

const char* TcpIo::displayName() {
  if (!displayName_.isNull()) return displayName_.c_str();
  try {
    displayName_ = peerInfo().describe("TCP", peerName_.get());
    return displayName_.c_str();
  } catch (plat::Exception& e) {
    logNameError("displayName", e);
    return FdIo::displayName();
  }
}

const char* TcpIo::peerEndpoint() {
  if (!peerEndpoint_.isNull()) return peerEndpoint_.c_str();
  try {
    const IpInfo& peer = peerInfo();
    if (!peerName_.isNull()) {
      peerEndpoint_ = formatEndpoint(peerName_.get(), peer.port(), -1, -1);
      if (!peerEndpoint_.empty()) return peerEndpoint_.c_str();
      // Non-null means cached, so an empty result is reset to null and the numeric endpoint is
      // given instead.
      peerEndpoint_ = plat::String();
    }
    return peer.endpointText();
  } catch (plat::Exception& e) {
    logNameError("peerEndpoint", e);
    return "";
  }
}

const char* TcpIo::resolvedPeerEndpoint() {
  try {
    return peerInfo().endpointText();
  } catch (plat::Exception& e) {
    logNameError("resolvedPeerEndpoint", e);
    return "";
  }
}

const char* TcpIo::peerAddress() {
  try {
    return peerInfo().addressText();
  } catch (plat::Exception& e) {
    logNameError("peerAddress", e);
    return "";
  }
}

const char* TcpIo::myEndpoint() {
  try {
    return localInfo().endpointText();
  } catch (plat::Exception& e) {
    logNameError("myEndpoint", e);
    return "";
  }
}

bool setTcpDelay(int fd, bool delay) {
  // The option is the reverse of the parameter: delay false gives 1, which turns TCP_NODELAY on.
  int value = delay ? 0 : 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    tcpIoLog().debug("unable to setsockopt TCP_NODELAY: %d", errno);
    return false;
  }
  return true;
}

const char* tcpIoErrorText(const plat::SystemException& e) {
  switch (e.getErrno()) {
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return LOC_TRANSLATE("io_error_ip_nethostunreach");
    case ECONNRESET:
    case EPIPE:
      return LOC_TRANSLATE("io_error_tcp_connreset");
    case ETIMEDOUT:
      return LOC_TRANSLATE("io_error_tcp_timedout");
    default:
      return nullptr;
  }
}

}  // namespace io
