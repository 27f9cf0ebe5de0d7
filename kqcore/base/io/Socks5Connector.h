// The SOCKS5 proxy connector (RFC 1928, CONNECT) with the username/password
// authentication of RFC 1929. Host names go to the proxy unresolved, so the
// proxy resolves them.
//
// A proxy that refuses the greeting without authentication (METHOD 0xFF) or
// the connect by rule set (REP 0x02) gets one second connection offering
// username/password as well. A user name, password or host name longer than
// its 255-byte field is refused before anything of it is sent.
#pragma once

#include "kqcore/base/io/ProxyPasswdPrompt.h"
#include "kqcore/base/io/ProxyTcpConnector.h"
#include "kqcore/base/rdr/StateMachine.h"

namespace io {

class Socks5Connector : public ProxyTcpConnector, public ProxyPasswdPrompt::Callback {
 public:
  static constexpr int kMaxField = 255;

  // `proxyEndpoint`: host and port of the proxy; `proxyConnection` (owned,
  // may be null) an existing connection to it.
  Socks5Connector(const char* targetHost, int targetPort, const char* proxyEndpoint,
                  Io* proxyConnection, ProxyPasswdPrompt* prompt);
  // Cancels a question still open at the prompt.
  ~Socks5Connector() override;

  void passwordProvided(const char* user, const char* password) override;

 protected:
  void sendRequest() override;
  bool processReply() override;
  // Also withdraws an open question: a late answer would restart the
  // protocol timer and report a second time.
  void abortConnect() override;

 private:
  bool readMethodSelection();
  bool waitForPrompt();
  bool sendUserPass();
  bool readUserPassReply();
  bool readConnectReply();
  void sendConnect();
  // Starts the one second connection when allowed.
  bool retryWithAuth();

  rdr::StateMachine<Socks5Connector> reader;
  bool userPassOffered = false;
  bool retried = false;
};

}  // namespace io
