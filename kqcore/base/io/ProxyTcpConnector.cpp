/*
 * Drives one attempt to reach a target through a proxy: a TcpConnector makes the connection,
 * connected takes it over, protocolStart lets the subclass send its request, and ioReadable feeds
 * replies to the subclass until it calls tunnelReady or something fails. A connection given to the
 * constructor skips the TCP step. At most one proxy connection is owned at a time, in proxyIo,
 * with is and os borrowed from it, so the three are set and cleared together. Failures release
 * everything through abortConnect before they are reported.
 */
#include "kqcore/base/io/ProxyTcpConnector.h"

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/NamedIo.h"
#include "kqcore/base/io/ProxyError.h"
#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc proxyTcpConnectorLog("ProxyTcpConnector");

void logException(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  proxyTcpConnectorLog.debug("%s", text);
}

}  // namespace

ProxyTcpConnector::ProxyTcpConnector(const char* targetHost, int targetPort,
                                     const char* proxyEndpoint, const char* connectionType,
                                     const char* localisedConnectionType, Io* proxyConnection,
                                     ProxyPasswdPrompt* prompt_)
    : targetHost_(unbracketHost(targetHost)),
      targetPort_(targetPort),
      proxyEndpoint_(proxyEndpoint),
      proxyUser(""),
      proxyPassword(""),
      proxyIo(proxyConnection),
      connectionType_(connectionType),
      localisedConnectionType_(localisedConnectionType),
      prompt(prompt_),
      protocolTimer(this) {}

ProxyTcpConnector::~ProxyTcpConnector() {
  protocolTimer.stop();
  delete tcpConnector;
  tcpConnector = nullptr;
  dropProxyIo();
}

void ProxyTcpConnector::setProxyCredentials(const char* user, const char* password) {
  proxyUser.assign(user ? user : "");
  proxyPassword.assign(password ? password : "");
}

void ProxyTcpConnector::start(IoConnected* cb) {
  // A ready-made connection goes through the base class's start. Otherwise that start is bypassed,
  // so the callback has to be stored here before the TCP connection is begun.
  if (proxyIo) {
    IoConnectorBase::start(cb);
    return;
  }
  callback = cb;
  connectToProxy();
}

void ProxyTcpConnector::connectToProxy() {
  delete tcpConnector;
  tcpConnector = nullptr;
  tcpConnector = new TcpConnector(proxyEndpoint_, -1, 0);
  tcpConnector->start(this);
}

void ProxyTcpConnector::reconnect() {
  // The timer starts afresh in protocolStart, so each new connection gets the full limit and the
  // time spent on the TCP connect does not count towards it.
  protocolTimer.stop();
  dropProxyIo();
  connectToProxy();
}

plat::String ProxyTcpConnector::connectionType(bool localised) {
  return plat::String(localised ? localisedConnectionType_ : connectionType_);
}

void ProxyTcpConnector::startConnect() {
  protocolStart();
}

void ProxyTcpConnector::protocolStart() {
  proxyIo->setHandler(this, true);
  is = proxyIo->in;
  os = proxyIo->out;
  protocolTimer.start(kProtocolTimeoutMs);
  // A request that cannot be written ends in the same single report as a bad reply, instead of an
  // exception passing into the caller.
  try {
    sendRequest();
  } catch (plat::Exception& e) {
    failWith(e);
  }
}

void ProxyTcpConnector::dropProxyIo() {
  is = nullptr;
  os = nullptr;
  if (!proxyIo) return;
  Io* io = proxyIo;
  // Cleared before the shutdown, so that a call back into this object finds no connection to shut
  // down a second time.
  proxyIo = nullptr;
  io->shutdown(false, false);
}

void ProxyTcpConnector::abortConnect() {
  delete tcpConnector;
  tcpConnector = nullptr;
  dropProxyIo();
  protocolTimer.stop();
  startTimer.stop();
}

bool ProxyTcpConnector::handleTimeout(plat::Timer* timer) {
  if (timer != &protocolTimer) return IoConnectorBase::handleTimeout(timer);
  proxyTcpConnectorLog.debug("Timed out trying to connect to proxyserver %s",
                             proxyEndpoint_.c_str());
  ProxyError e(ProxyError::kBadProtocol, proxyEndpoint_, "Connecting to Proxy Server timed out");
  abortConnect();
  failed(e);
  return false;
}

void ProxyTcpConnector::connected(IoConnector*, Io* io) {
  delete tcpConnector;
  tcpConnector = nullptr;
  // An earlier connection would leak if it were merely overwritten.
  dropProxyIo();
  proxyIo = io;
  protocolStart();
}

void ProxyTcpConnector::connectFailed(IoConnector*, const plat::Exception& cause) {
  delete tcpConnector;
  tcpConnector = nullptr;
  ProxyError e(ProxyError::kBadConnection, proxyEndpoint_, nullptr, &cause);
  abortConnect();
  failed(e);
}

void ProxyTcpConnector::ioReadable(Io*) {
  try {
    // One read may bring several replies, so the subclass is called until it asks to wait. After
    // tunnelReady it must return false, since the callback may have deleted this object.
    while (processReply()) {
    }
  } catch (rdr::BlockException&) {
  } catch (ProxyError& e) {
    logException(e);
    abortConnect();
    failed(e);
  } catch (plat::Exception& e) {
    failWith(e);
  }
}

void ProxyTcpConnector::ioShutdown(Io*) {
  // The transport deletes itself after this call.
  proxyIo = nullptr;
  is = nullptr;
  os = nullptr;
  // With proxyIo already cleared, the abortConnect inside failWith leaves the closing transport
  // alone.
  failWith(plat::Exception("ioShutdown"));
}

void ProxyTcpConnector::failWith(const plat::Exception& cause) {
  logException(cause);
  ProxyError e(ProxyError::kConnectionError, proxyEndpoint_, cause.text(), &cause);
  abortConnect();
  failed(e);
}

void ProxyTcpConnector::tunnelReady() {
  protocolTimer.stop();
  Io* inner = proxyIo;
  // Ownership passes to the tunnel: once the member is cleared, neither abortConnect nor the
  // destructor can shut down a connection that the callback now uses.
  proxyIo = nullptr;
  is = nullptr;
  os = nullptr;
  // Detaches this connector, so that tunnel data no longer arrives in ioReadable.
  inner->setHandler(nullptr, false);
  plat::String target = formatEndpoint(targetHost_, targetPort_, -1, -1);
  NamedIo* tunnel = new NamedIo(inner, target, targetHost_, target, nullptr);
  // The proxy may be local; the target seldom is.
  tunnel->removeFlag("secureTransport");
  IoConnectorBase::connected(tunnel);
}

}  // namespace io
