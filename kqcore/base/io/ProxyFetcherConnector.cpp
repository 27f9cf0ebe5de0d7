#include "kqcore/base/io/ProxyFetcherConnector.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpInfoMessages.h"
#include "kqcore/base/io/Socks5Connector.h"
#include "kqcore/base/io/TcpConnector.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

[[maybe_unused]] const int proxyFetcherConnectorRegistered = registerIoMessages();

plat::LogSrc proxyFetcherConnectorLog("ProxyFetcherConnector");

std::atomic<ProxyHttpConnectCallback*> httpConnectCallback{nullptr};

// The proxy's endpoint text, always with its port.
plat::String proxyEndpointOf(const char* hostPart, int defaultPort) {
  plat::String host;
  int port = 0;
  parseEndpoint(hostPart, host, &port, defaultPort, 0);
  return formatEndpoint(host, port, -1, -1);
}

}  // namespace

void ProxyFetcherConnector::setHttpConnectCallback(ProxyHttpConnectCallback* cb) {
  httpConnectCallback = cb;
}

ProxyFetcherConnector::ProxyFetcherConnector(const char* targetHost, int targetPort,
                                             ProxyFetcher* fetcher)
    : targetHost_(targetHost), targetPort_(targetPort), fetcher_(fetcher) {}

ProxyFetcherConnector::~ProxyFetcherConnector() {
  abortConnect();
}

plat::String ProxyFetcherConnector::connectionType(bool localised) {
  if (connectedThrough_ && chosen_) return chosen_->connectionType(localised);
  return plat::String(localised ? LOC_TRANSLATE("io_proxy_connection_desc")
                                : "Direct TCP via proxy settings");
}

void ProxyFetcherConnector::startConnect() {
  if (fetcher_) fetcher_->fetch(this);
}

void ProxyFetcherConnector::abortConnect() {
  delete fetcher_;
  fetcher_ = nullptr;
  delete chosen_;
  chosen_ = nullptr;
  startTimer.stop();
}

IoConnector* ProxyFetcherConnector::choose(const char* url, const ProxyCredentials& credentials) {
  EndpointUri uri;
  uri.parse(url);
  const char* scheme = uri.scheme.c_str();
  if (!*scheme || strcmp(scheme, "direct") == 0) {
    proxyFetcherConnectorLog.debug("Using direct connection");
    return new TcpConnector(targetHost_, targetPort_);
  }
  bool http = strcmp(scheme, "http") == 0;
  bool socks = strcmp(scheme, "socks") == 0 || strcmp(scheme, "socks5") == 0;
  if (!http && !socks) {
    proxyFetcherConnectorLog.error("Unknown proxy type '%s', using direct", scheme);
    return new TcpConnector(targetHost_, targetPort_);
  }

  // The user information ends at the first "@", so a host part holding one
  // is the tail of a password or user name with an unescaped "@": it must be
  // neither connected to nor logged.
  if (strchr(uri.host.c_str(), '@'))
    throw plat::Exception(
        "The proxy URL's user information holds an unescaped \"@\"; write it as %40");

  plat::String user(credentials.user);
  plat::SecureString password(credentials.password);
  if (!uri.password.isNull()) password = uri.password;
  if (!uri.user.isNull() && !(uri.user == user)) user = uri.user;

  ProxyTcpConnector* c;
  if (http) {
    proxyFetcherConnectorLog.debug("Using HTTP CONNECT proxy %s", uri.host.c_str());
    plat::String endpoint = proxyEndpointOf(uri.host, 80);
    ProxyHttpConnectCallback* cb = httpConnectCallback;
    if (!cb) throw plat::Exception("HTTP CONNECT proxy support not available");
    c = cb->makeHttpConnectConnector(targetHost_, targetPort_, endpoint, credentials.prompt);
  } else {
    proxyFetcherConnectorLog.debug("Using SOCKS 5 proxy %s", uri.host.c_str());
    plat::String endpoint = proxyEndpointOf(uri.host, 1080);
    c = new Socks5Connector(targetHost_, targetPort_, endpoint, nullptr, credentials.prompt);
  }
  if (!user.empty() || !password.empty()) c->setProxyCredentials(user, password);
  return c;
}

void ProxyFetcherConnector::proxyFetched(ProxyFetcher* fetcher, const char* url,
                                         const ProxyCredentials& credentials) {
  if (fetcher == fetcher_) {
    fetcher_ = nullptr;
    delete fetcher;
  }
  try {
    IoConnector* c = choose(url, credentials);
    delete chosen_;
    chosen_ = c;
    c->start(this);
  } catch (plat::Exception& e) {
    proxyFetcherConnectorLog.error("Error connecting to proxy: %s", e.str());
    abortConnect();
    failed(e);
  }
}

void ProxyFetcherConnector::proxyFetchError(ProxyFetcher* fetcher, const plat::Exception& e) {
  // `e` may belong to the fetcher: it goes only after the report, and with
  // a local, since the report may delete this connector.
  std::unique_ptr<ProxyFetcher> keep;
  if (fetcher && fetcher == fetcher_) {
    keep.reset(fetcher);
    fetcher_ = nullptr;
  }
  abortConnect();
  failed(e);
}

void ProxyFetcherConnector::connected(IoConnector*, Io* io) {
  connectedThrough_ = true;
  IoConnectorBase::connected(io);
}

void ProxyFetcherConnector::connectFailed(IoConnector*, const plat::Exception& e) {
  // As for the fetcher: `e` may belong to the chosen connector.
  std::unique_ptr<IoConnector> keep(chosen_);
  chosen_ = nullptr;
  abortConnect();
  failed(e);
}

}  // namespace io
