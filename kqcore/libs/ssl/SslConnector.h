// Turns any connector into a TLS connector: the underlying connector makes
// the transport, an SslIo is put over it, and only once the handshake has
// completed and the server was verified is the SslIo reported to the
// caller. Exactly one of the caller's connected or connectFailed is called.
#pragma once

#include <memory>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/ssl/SslEngine.h"

namespace ssl {

class SslIo;
class SslTrustManager;
class SslVerifier;

class SslConnector : public io::IoConnectorBase, public io::IoConnected, public io::IoHandler {
 public:
  // Takes the underlying connector and the credentials (either may be
  // null); the verifier and trust manager must outlive the connector.
  SslConnector(io::IoConnector* underlying, SslVerifier* verifier, SslTrustManager* tm,
               const char* host, std::unique_ptr<SslClientCredentials> credentials);
  // Over a transport that is already connected.
  SslConnector(io::Io* connected, SslVerifier* verifier, SslTrustManager* tm, const char* host,
               std::unique_ptr<SslClientCredentials> credentials);
  ~SslConnector() override;

  void cancel();

 protected:
  void startConnect() override;
  void abortConnect() override { cancel(); }

 private:
  void ioReadable(io::Io*) override {}
  void ioWritable(io::Io* io) override;
  void ioShutdown(io::Io* io) override;
  void connected(io::IoConnector* connector, io::Io* io) override;
  void connectFailed(io::IoConnector* connector, const plat::Exception& e) override;

  void releaseIo();

  SslIo* io_ = nullptr;
  plat::String host_;
  SslVerifier* verifier_;
  SslTrustManager* tm_;
  std::unique_ptr<SslClientCredentials> credentials_;
  std::unique_ptr<io::IoConnector> underlying_;
  // The connector that reported success, kept until we go: it may still be
  // on the stack when it hands us the transport.
  std::unique_ptr<io::IoConnector> finished_;
};

}  // namespace ssl
