// The base of the connectors that reach a target through a proxy server: it
// makes the TCP connection to the proxy, runs the subclass's proxy protocol
// on it under a 10 s limit, turns every failure into an io::ProxyError for
// the proxy endpoint, and hands the tunnel on as an io::NamedIo carrying the
// target's names.
//
// Every failure is reported exactly once, after everything was released
// (cancel); nothing of the connector is touched after a report, so the
// callback may delete it.
#pragma once

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"

namespace io {

class ProxyPasswdPrompt;
class TcpConnector;

class ProxyTcpConnector : public IoConnectorBase, public IoConnected, public IoHandler {
 public:
  static constexpr int kProtocolTimeoutMs = 10000;

  // `proxyEndpoint`: host and port of the proxy (the port must be in the
  // text). `proxyConnection` (owned, may be null): an existing connection
  // to the proxy to use instead of a new one. `prompt` is not owned.
  ProxyTcpConnector(const char* targetHost, int targetPort, const char* proxyEndpoint,
                    const char* connectionType, const char* localisedConnectionType,
                    Io* proxyConnection, ProxyPasswdPrompt* prompt);
  // Abandons the attempt: the proxy connection is shut down.
  ~ProxyTcpConnector() override;

  void start(IoConnected* callback) override;
  plat::String connectionType(bool localised) override;

  // The credentials to present to the proxy; set before start.
  void setProxyCredentials(const char* user, const char* password);

  const char* targetHost() const noexcept { return targetHost_.c_str(); }
  int targetPort() const noexcept { return targetPort_; }
  const char* proxyEndpoint() const noexcept { return proxyEndpoint_.c_str(); }

 protected:
  // Writes the opening request to the proxy.
  virtual void sendRequest() = 0;
  // Consumes input: true to be called again, false to wait for more (or
  // when finished). rdr::BlockException also means "wait"; an
  // io::ProxyError is reported as it is, any other plat::Exception as
  // "ConnectionError".
  virtual bool processReply() = 0;

  // Logs, wraps `e` as "ConnectionError", cancels and reports.
  void failWith(const plat::Exception& e);
  // The tunnel is up: hands it to the callback. The subclass returns at
  // once afterwards.
  void tunnelReady();
  // Drops the current proxy connection and makes a new one (the protocol
  // starts again from sendRequest).
  void reconnect();

  void startConnect() override;
  void abortConnect() override;
  bool handleTimeout(plat::Timer* timer) override;

  void connected(IoConnector* connector, Io* io) override;
  void connectFailed(IoConnector* connector, const plat::Exception& e) override;

  void ioReadable(Io* io) override;
  void ioShutdown(Io* io) override;

  plat::String targetHost_;
  int targetPort_;
  plat::String proxyEndpoint_;
  plat::SecureString proxyUser;
  plat::SecureString proxyPassword;
  Io* proxyIo = nullptr;
  TcpConnector* tcpConnector = nullptr;
  rdr::InStream* is = nullptr;
  rdr::OutStream* os = nullptr;
  plat::String connectionType_;
  plat::String localisedConnectionType_;
  ProxyPasswdPrompt* prompt;
  plat::Timer protocolTimer;

 private:
  void connectToProxy();
  void protocolStart();
  void dropProxyIo();
};

}  // namespace io
