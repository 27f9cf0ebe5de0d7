// A TCP tunnel to a target through an HTTP proxy with CONNECT. A 407 answer
// offering Basic is met once with the stored credentials or those a
// password prompt supplies; a second refusal ends the attempt. The proxy
// hears the credentials only after it asked for them.
#pragma once

#include <memory>

#include "kqcore/base/http/HttpHeaderParser.h"
#include "kqcore/base/io/ProxyFetcherConnector.h"
#include "kqcore/base/io/ProxyPasswdPrompt.h"
#include "kqcore/base/io/ProxyTcpConnector.h"
#include "kqcore/base/rdr/StateMachine.h"

namespace http {

class HttpConnectConnector : public io::ProxyTcpConnector, public io::ProxyPasswdPrompt::Callback {
 public:
  static constexpr int kMaxSkippedBody = 1000000;

  // A target host that could end the request line throws plat::Exception.
  // `proxyConnection` (owned, may be null) and `prompt` (not owned, may be
  // null) as for io::ProxyTcpConnector.
  HttpConnectConnector(const char* targetHost, int targetPort, const char* proxyEndpoint,
                       io::Io* proxyConnection, io::ProxyPasswdPrompt* prompt);
  ~HttpConnectConnector() override;

  // Makes io::ProxyFetcherConnector use this class for "http://" proxies.
  static void install();

  void passwordProvided(const char* user, const char* password) override;

 protected:
  void sendRequest() override { sendConnect(); }
  bool processReply() override { return readConnectResponse(); }
  void abortConnect() override;

  void sendConnect();
  bool readConnectResponse();

 private:
  bool readHeaders();
  bool authenticate();
  bool finish();

  plat::SecureString authHeader;
  std::unique_ptr<HttpResponseHeaderParser> parser;
  rdr::StateMachine<HttpConnectConnector> reader;
  bool skipping = false;
  int skipRemaining = 0;
  bool credentialsSent = false;
  bool ready = false;
};

}  // namespace http
