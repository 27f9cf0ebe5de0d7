// The connector for outgoing TCP connections that may have to pass a proxy:
// it asks its ProxyFetcher which proxy serves the target and connects
// through the matching connector: "direct://" (or no scheme) with an
// io::TcpConnector, "socks://" / "socks5://" with an io::Socks5Connector,
// "http://" with the HTTP CONNECT connector of the HTTP layer (registered
// through ProxyHttpConnectCallback). An unknown scheme connects directly.
#pragma once

#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/io/ProxyFetcher.h"

namespace io {

class ProxyTcpConnector;

// Implemented by the HTTP layer, which owns the HTTP CONNECT connector.
class ProxyHttpConnectCallback {
 public:
  virtual ~ProxyHttpConnectCallback() = default;
  // A new, unstarted connector to the target through `proxyEndpoint`.
  virtual ProxyTcpConnector* makeHttpConnectConnector(const char* targetHost, int targetPort,
                                                      const char* proxyEndpoint,
                                                      ProxyPasswdPrompt* prompt) = 0;
};

class ProxyFetcherConnector : public IoConnectorBase,
                              public ProxyFetcherCallback,
                              public IoConnected {
 public:
  // Takes ownership of `fetcher`.
  ProxyFetcherConnector(const char* targetHost, int targetPort, ProxyFetcher* fetcher);
  ~ProxyFetcherConnector() override;

  // The chosen connector's text once a connection came through it; before,
  // "Direct TCP via proxy settings" (or its translation).
  plat::String connectionType(bool localised) override;

  // The connector chosen from the fetcher's answer; null before the answer.
  IoConnector* chosenConnector() const noexcept { return chosen_; }

  // Process-wide, set at start-up by the HTTP layer; null: "http://"
  // proxies fail with "HTTP CONNECT proxy support not available".
  static void setHttpConnectCallback(ProxyHttpConnectCallback* callback);

 protected:
  void startConnect() override;
  void abortConnect() override;

  void proxyFetched(ProxyFetcher* fetcher, const char* url,
                    const ProxyCredentials& credentials) override;
  void proxyFetchError(ProxyFetcher* fetcher, const plat::Exception& e) override;

  void connected(IoConnector* connector, Io* io) override;
  void connectFailed(IoConnector* connector, const plat::Exception& e) override;

 private:
  IoConnector* choose(const char* url, const ProxyCredentials& credentials);

  plat::String targetHost_;
  int targetPort_;
  ProxyFetcher* fetcher_;
  IoConnector* chosen_ = nullptr;
  bool connectedThrough_ = false;
};

}  // namespace io
