/*
 * Makes outgoing TCP connections in three layers that report upwards through IoConnected.
 * TcpConnector::start hands the host to a resolver; the addresses that come back become
 * TcpAddrConnectors inside an IoConnectorMulti, which starts them in turn and passes on one
 * outcome. A report may delete the connector that makes it, so state is put in order first and the
 * callback comes last. The blocking connect calls use the same layers without the event loop.
 */
#include "kqcore/base/io/TcpConnector.h"

#include <cerrno>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpInfoMessages.h"
#include "kqcore/base/io/IpResolverMgr.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/io/TcpParams.h"
#include "kqcore/base/io/TcpSocket.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

[[maybe_unused]] const int tcpConnectorMessagesRegistered = registerIoMessages();

}  // namespace

// ---- TcpAddrConnector ----

TcpAddrConnector::TcpAddrConnector(const IpInfo& address, const char* name)
    : address_(address), name_(name) {}

TcpAddrConnector::~TcpAddrConnector() {
  abortConnect();
}

Io* TcpAddrConnector::connect() {
  tcpAddrConnectorLog().debug("Trying TCP to %s", address_.endpointText());
  int fd = createTcpConnectedSocket(address_, true);
  TcpIo* io = new TcpIo(fd, true, false);
  io->setPeerName(name_.get());
  return io;
}

void TcpAddrConnector::startConnect() {
  abortConnect();
  tcpAddrConnectorLog().debug("Trying TCP to %s", address_.endpointText());
  // Covers both the socket and the transport: if either cannot be made, pending_ is still null and
  // the failure goes out as a report instead of an exception.
  try {
    int fd = createTcpConnectedSocket(address_, false);
    pending_ = new TcpIo(fd, true, true);
    pending_->setPeerName(name_.get());
    pending_->setHandler(this, false);
  } catch (plat::Exception& e) {
    fail(e);
  }
}

// Writability ends a non-blocking connect whether it succeeded or not; the socket's pending error
// tells which.
void TcpAddrConnector::ioWritable(Io* io) {
  PLAT_ASSERT(io == pending_);
  try {
    int err = pending_->socketError();
    if (err != 0) throw plat::SystemException("connect", err);
    pending_->connectDone();
  } catch (plat::Exception& e) {
    fail(e);
    return;
  }
  // Taken out of pending_ before the report: the receiver may delete this connector, whose
  // destructor would otherwise shut down the transport just handed over.
  TcpIo* done = pending_;
  pending_ = nullptr;
  done->setHandler(nullptr, false);
  connected(done);
}

void TcpAddrConnector::ioShutdown(Io* io) {
  if (io != pending_) return;
  pending_ = nullptr;
  fail(plat::Exception("connection closed while connecting"));
}

void TcpAddrConnector::abortConnect() {
  if (!pending_) return;
  // Possibly inside the transport's own callback: let it end itself.
  TcpIo* io = pending_;
  // Cleared before the shutdown, so that an ioShutdown call arriving from it no longer matches
  // pending_ and is not reported as a failure.
  pending_ = nullptr;
  io->shutdown(false, false);
}

void TcpAddrConnector::fail(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  tcpAddrConnectorLog().debug("TCP to %s failed: %s", address_.endpointText(), text);
  abortConnect();
  failed(e);
}

// ---- IoConnectorMulti ----

IoConnectorMulti::IoConnectorMulti(int staggerMs) : staggerMs_(staggerMs), staggerTimer_(this) {}

IoConnectorMulti::~IoConnectorMulti() {
  staggerTimer_.stop();
  connectors_.clear();
}

void IoConnectorMulti::add(IoConnector* connector) {
  PLAT_ASSERT(current_ < 0);
  connectors_.emplace_back(connector);
}

void IoConnectorMulti::start(IoConnected* callback) {
  PLAT_ASSERT(callback && !callback_ && current_ < 0 && !connectors_.empty());
  callback_ = callback;
  startNext();
}

// With three attempts and 10 ms, the timer is armed for current_ 0 and 1 but not for 2, as 2 + 1
// is not below 3. A negative stagger arms nothing.
void IoConnectorMulti::startNext() {
  current_++;
  // Armed first: nothing here is touched once the attempt has started.
  if (staggerMs_ >= 0 && size_t(current_ + 1) < connectors_.size()) staggerTimer_.start(staggerMs_);
  connectors_[size_t(current_)]->start(this);
}

bool IoConnectorMulti::handleTimeout(plat::Timer*) {
  if (size_t(current_ + 1) < connectors_.size()) startNext();
  return false;
}

Io* IoConnectorMulti::connect() {
  PLAT_ASSERT(!connectors_.empty());
  size_t last = connectors_.size() - 1;
  for (size_t i = 0; i < last; i++) {
    try {
      return connectors_[i]->connect();
    } catch (plat::Exception&) {
    }
  }
  return connectors_[last]->connect();
}

void IoConnectorMulti::connected(IoConnector*, Io* io) {
  staggerTimer_.stop();
  // The reporting attempt is among these: it touches nothing after
  // reporting.
  connectors_.clear();
  // Last, since the receiver may delete this object; by now the losing attempts are gone and
  // cannot report.
  callback_->connected(this, io);
}

// A failure starts the next attempt at once instead of waiting out the stagger. With none left to
// start, staggered mode waits for those still running: of three, failures 1 and 2 return silently
// and the third reports its error, whichever attempt it came from.
void IoConnectorMulti::connectFailed(IoConnector*, const plat::Exception& e) {
  failures_++;
  staggerTimer_.stop();
  if (size_t(current_ + 1) >= connectors_.size()) {
    if (staggerMs_ < 0 || size_t(failures_) == connectors_.size())
      callback_->connectFailed(this, e);
    return;
  }
  startNext();
}

void IoConnectorMulti::connectProgress(IoConnector*) {
  if (progressReported_) return;
  progressReported_ = true;
  callback_->connectProgress(this);
}

// ---- TcpConnector ----

TcpConnector::TcpConnector(const char* host, int port) : host_(unbracketHost(host)), port_(port) {}

TcpConnector::TcpConnector(const char* endpoint, int defaultPort, int displayBase) {
  plat::String host;
  parseEndpoint(endpoint, host, &port_, defaultPort, displayBase);
  host_ = unbracketHost(host);
}

TcpConnector::~TcpConnector() {
  if (resolver_) resolver_->cancel(this);
}

void TcpConnector::start(IoConnected* callback) {
  callback_ = callback;
  IpResolver* r = IpResolverMgr::getResolver();
  if (resolver_) resolver_->cancel(this);
  resolver_ = r;
  r->resolve(this, host_.c_str(), port_, 0);
}

Io* TcpConnector::connect() {
  tcpConnectorLog().debug("connect to %s:%d", host_.c_str(), port_);
  std::vector<IpInfo> addresses;
  resolveHost(addresses, host_.c_str(), port_, 0);
  // Lives just for this call: it deletes its attempts on return, while the transport passes to the
  // caller.
  IoConnectorMulti multi(-1);
  for (auto& a : addresses) multi.add(new TcpAddrConnector(a, host_.c_str()));
  return multi.connect();
}

plat::String TcpConnector::connectionType(bool localised) {
  return plat::String(localised ? LOC_TRANSLATE("io_tcp_connection_type") : "Direct TCP");
}

// The resolution is over, so resolver_ is cleared and the destructor will not cancel it. The list
// must hold an address: IoConnectorMulti::start asserts that it has an attempt.
void TcpConnector::resolved(IpResolver*, const std::vector<IpInfo>& addresses) {
  resolver_ = nullptr;
  attempts_ = std::make_unique<IoConnectorMulti>(kStaggerMs);
  for (auto& a : addresses) attempts_->add(new TcpAddrConnector(a, host_.c_str()));
  attempts_->start(this);
}

void TcpConnector::resolveFailed(IpResolver*, const plat::Exception& e) {
  resolver_ = nullptr;
  if (callback_) callback_->connectFailed(this, e);
}

void TcpConnector::resolverDestroyed(IpResolver*) {
  resolver_ = nullptr;
}

// Reports this object rather than the IoConnectorMulti, so the caller sees the connector it
// started. Without a callback the transport would have no owner, so it is ended here.
void TcpConnector::connected(IoConnector*, Io* io) {
  if (callback_)
    callback_->connected(this, io);
  else
    io->shutdown(false, false);
}

void TcpConnector::connectFailed(IoConnector*, const plat::Exception& e) {
  if (callback_) callback_->connectFailed(this, e);
}

const char* tcpConnectErrorText(const plat::SystemException& e) {
  switch (e.getErrno()) {
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return LOC_TRANSLATE("io_error_ip_nethostunreach");
    case ECONNABORTED:
      return LOC_TRANSLATE("io_error_tcp_conndropped");
    case ETIMEDOUT:
      return LOC_TRANSLATE("io_error_tcp_timedout");
    case ECONNREFUSED:
      return LOC_TRANSLATE("io_error_tcp_connrefused");
    default:
      return nullptr;
  }
}

}  // namespace io
