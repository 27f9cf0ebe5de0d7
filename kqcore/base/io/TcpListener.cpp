/*
 * Opens listening sockets, wraps accepted connections in TcpIo transports and passes them through
 * a client filter to one acceptor. The manager's setters store their value and, when it affects
 * listening, call restart, which closes every listener and opens the whole set again through
 * listenOn. A failure there closes what the pass had opened and is kept for rethrowError. The
 * manager is itself the acceptor of its listeners, so each accepted transport arrives in ioAccept
 * first.
 */
#include "kqcore/base/io/TcpListener.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kqcore/base/io/HostAddresses.h"
#include "kqcore/base/io/IpFilter.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/io/TcpParams.h"
#include "kqcore/base/io/TcpSocket.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc& tcpListenerLog() {
  return tcpListenerManagerLog();
}

}  // namespace

// ---- TcpListener ----

TcpListener::TcpListener(const IpInfo& address) : FdListener(createTcpListenSocket(address)) {}

TcpListener::TcpListener(int port, int family, bool loopback)
    : TcpListener(IpInfo(port, loopback, family)) {}

TcpListener::TcpListener(int boundFd) : FdListener(boundFd) {
  listenTcpSocket(fd);
}

TcpListener::~TcpListener() = default;

const IpInfo& TcpListener::localAddress() {
  if (!local_) local_ = std::make_unique<IpInfo>(fd, true);
  return *local_;
}

Io* TcpListener::waitForConnection(int timeoutMs) {
  if (!FdListener::waitForConnection(timeoutMs)) return nullptr;
  return acceptConnection();
}

Io* TcpListener::acceptConnection() {
  int s;
  try {
    s = acceptTcpSocket(fd);
  } catch (plat::SystemException& e) {
    // A connection that cannot be accepted for want of descriptors stays queued and would keep the
    // socket ready, so accepting is paused. Without an acceptor, as in a plain waitForConnection,
    // the error goes to the caller instead.
    if ((e.getErrno() == EMFILE || e.getErrno() == ENFILE) && acceptor) {
      pauseAccepting();
      return nullptr;
    }
    throw;
  }
  if (s < 0) return nullptr;
  return new TcpIo(s, true, false, inBufferSize_, outBufferSize_);
}

// ---- TcpAddrParseError ----

TcpAddrParseError::TcpAddrParseError(const char* text) : plat::Exception(text) {
  setType("TcpAddrParseError");
}

// ---- TcpListenerManager ----

TcpListenerManager::TcpListenerManager(int port, IoAcceptor* acceptor)
    : port_(port), acceptor_(acceptor) {
  // restart does not throw when listening fails, so the constructor tests for listeners itself. No
  // addresses or filter are set yet, so this pass tries the two wildcards.
  restart();
  if (port_ != 0 && acceptor_ && !listening())
    throw plat::Exception("unable to create listening sockets");
}

TcpListenerManager::~TcpListenerManager() {
  stopListening();
}

void TcpListenerManager::setAcceptor(IoAcceptor* acceptor) {
  // Only going from null to an acceptor or back needs new sockets. The listeners point at the
  // manager, so swapping one acceptor for another leaves them open.
  bool switched = (acceptor == nullptr) != (acceptor_ == nullptr);
  acceptor_ = acceptor;
  // The filter holds its own acceptor pointer, which must follow or admitted transports would go
  // to the previous one.
  if (filter_) filter_->acceptor = acceptor;
  if (switched || !listening()) restart();
}

void TcpListenerManager::setPort(int port) {
  bool changed = port != port_;
  port_ = port;
  if (changed || !listening()) restart();
}

void TcpListenerManager::setLoopbackOnly(bool loopbackOnly) {
  bool changed = loopbackOnly != loopbackOnly_;
  loopbackOnly_ = loopbackOnly;
  // The filter text set while loopback only was on must apply once it is
  // off again, and the other way round.
  if (changed) rebuildFilter();
  if (changed || !listening()) restart();
}

void TcpListenerManager::setListenAddresses(const char* addresses) {
  // Empty becomes null, so that switching between the two is not seen as a change.
  if (addresses && !*addresses) addresses = nullptr;
  bool changed = addresses ? (addresses_.isNull() || strcmp(addresses, addresses_.get()) != 0)
                           : !addresses_.isNull();
  if (changed) addresses_ = plat::String(addresses);
  if (changed || !listening()) restart();
}

void TcpListenerManager::setClientFilter(const char* rules) {
  // 4 and 16 are the byte lengths of IPv4 and IPv6 addresses. The answers before and after the
  // change are compared, because new rules need new sockets only when a family becomes admitted or
  // shut out.
  bool v4 = filterAdmits(4);
  bool v6 = filterAdmits(16);
  filterText_ = plat::String(rules);
  rebuildFilter();
  if (!listening() || v4 != filterAdmits(4) || v6 != filterAdmits(16)) restart();
  // Runs last because it may throw: by then the new rules are stored and in force, and a caller
  // that catches the exception does not go on with the old ones.
  IpFilter::checkRules(rules);
}

void TcpListenerManager::rebuildFilter() {
  filter_.reset();
  if (filterText_.isNull() || loopbackOnly_) return;
  filter_ = std::make_unique<IpFilter>(filterText_.get());
  filter_->acceptor = acceptor_;
}

bool TcpListenerManager::filterAdmits(int addressLength) const {
  return !filter_ || filter_->acceptsFamily(addressLength);
}

void TcpListenerManager::ensureListening() {
  if (!listening()) restart();
}

void TcpListenerManager::rethrowError() const {
  if (systemError_) throw *systemError_;
  if (parseError_) throw *parseError_;
  if (otherError_) throw *otherError_;
}

bool TcpListenerManager::getListeners(std::vector<TcpListener*>* out) const {
  if (out)
    for (auto& l : listeners_) out->push_back(l.get());
  return listening();
}

std::vector<plat::String> TcpListenerManager::listeningAddresses() const {
  std::vector<plat::String> out;
  auto add = [&out](const char* text) {
    for (auto& s : out)
      if (strcmp(s.c_str(), text) == 0) return;
    out.emplace_back(text);
  };
  std::optional<std::vector<IpInfo>> hostAddresses;
  for (auto& l : listeners_) {
    try {
      const IpInfo& a = l->localAddress();
      if (!a.isAny()) {
        add(a.addressText());
        continue;
      }
      // Fetched at the first wildcard only and shared by later ones, each taking the addresses of
      // its own family.
      if (!hostAddresses) hostAddresses = getLocalAddresses(0);
      for (auto& h : *hostAddresses)
        if (h.family() == a.family()) add(h.addressText());
    } catch (plat::Exception& e) {
      tcpListenerLog().error("%s", e.str());
    }
  }
  return out;
}

bool TcpListenerManager::isListeningExternally() const {
  for (auto& l : listeners_) {
    try {
      if (!l->localAddress().isLoopback()) return true;
    } catch (plat::Exception& e) {
      tcpListenerLog().error("%s", e.str());
    }
  }
  return false;
}

void TcpListenerManager::restart() {
  // Cleared before the early return, so that setting port 0 also forgets the errors of an earlier
  // pass.
  systemError_.reset();
  parseError_.reset();
  otherError_.reset();
  // The old sockets must go first, or binding the same address and port again would fail.
  stopListening();
  if (!acceptor_ || port_ == 0) return;
  try {
    bool listed = false;
    if (!addresses_.isNull() && !loopbackOnly_) {
      plat::String copy(addresses_);
      char* cursor = copy.data();
      while (char* item = plat::strTokAny(&cursor, ", ", nullptr, true)) {
        // Stays false for text made of separators only, such as " , ,", which then falls through
        // to the wildcards.
        listed = true;
        std::optional<IpInfo> address;
        try {
          address.emplace(item, port_);
        } catch (plat::Exception& e) {
          tcpListenerLog().error("failed to parse address '%s': %s", item, e.str());
          parseError_.emplace(e.str());
          throw;
        }
        listenOn(*address);
      }
    }
    if (!listed) {
      listenOn(IpInfo(port_, loopbackOnly_, AF_INET6));
      listenOn(IpInfo(port_, loopbackOnly_, AF_INET));
      // IPv6 was opened first; the swap puts IPv4 at the front of what getListeners reports. With
      // a single listener there is nothing to reorder.
      if (listeners_.size() == 2) std::swap(listeners_[0], listeners_[1]);
    }
  } catch (plat::Exception&) {
    // Closes the listeners opened earlier in this pass, which keeps the all-or-none rule.
    stopListening();
    tcpListenerLog().error("not accepting connections: failed to listen on at least one address.");
  }
}

void TcpListenerManager::listenOn(const IpInfo& address) {
  int len = 0;
  address.binaryAddress(&len);
  // Returning without an error lets the pass go on with the other addresses.
  if (filter_ && !filter_->acceptsFamily(len)) return;
  try {
    auto listener = std::make_unique<TcpListener>(address);
    listener->setAcceptor(this);
    listener->setAddressCallback(this);
    listeners_.push_back(std::move(listener));
    tcpListenerLog().info("listening on %s", address.endpointText());
    return;
  } catch (plat::SystemException& e) {
    // A host without IPv6 is no failure: nothing is stored or thrown, so the IPv4 address still
    // gets its turn.
    if (address.family() == AF_INET6 &&
        (e.getErrno() == EPFNOSUPPORT || e.getErrno() == EAFNOSUPPORT)) {
      tcpListenerLog().debug("not listening on IPv6: not supported");
      return;
    }
    systemError_.emplace(e);
  } catch (plat::Exception& e) {
    otherError_.emplace(e);
  }
  // restart cleared both errors and the first failure ends the pass, so exactly one of them is set
  // here.
  const char* text = systemError_ ? systemError_->str() : otherError_->str();
  tcpListenerLog().error("not listening on %s: %s", address.endpointText(), text);
  // Throws without fail at this point, since an error has just been stored; restart catches it.
  rethrowError();
}

void TcpListenerManager::stopListening() {
  while (!listeners_.empty()) {
    // Taken out of the list before anything else, so the socket is closed at the end of the round
    // even when its address cannot be read for the log.
    std::unique_ptr<TcpListener> l = std::move(listeners_.front());
    listeners_.erase(listeners_.begin());
    try {
      tcpListenerLog().info("stopping listening on %s", l->localAddress().endpointText());
    } catch (plat::Exception& e) {
      tcpListenerLog().info("stopping listening (no address info: %s)", e.str());
    }
  }
}

void TcpListenerManager::ioAccept(Io* io) {
  if (!acceptor_) {
    io->shutdown(false, false);
    return;
  }
  if (!filter_) {
    acceptor_->ioAccept(io);
    return;
  }
  int action;
  try {
    TcpIo* tcp = dynamic_cast<TcpIo*>(io);
    if (!tcp) throw plat::Exception("not a TCP transport");
    action = filter_->verify(tcp->peerInfo());
  } catch (plat::Exception& e) {
    tcpListenerLog().debug("ioAccept: %s", e.str());
    // A transport whose peer cannot be checked is treated like one the rules refuse.
    action = IpFilter::REJECT;
  }
  filter_->apply(io, action);
}

void TcpListenerManager::addressChanged(FdListener* listener) {
  if (addressTarget_) addressTarget_->addressChanged(listener);
}

}  // namespace io
