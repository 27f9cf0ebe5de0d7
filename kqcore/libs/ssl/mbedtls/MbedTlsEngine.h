// The TLS engine over mbed TLS.
//
// Peer verification: the library is told to verify optionally and is given
// no trust anchors, so that it records its findings without deciding; right
// after the step that read the server's Certificate message the engine has
// the trust manager verify the chain against anchors from its lookup (with
// the host name), adds the library's own key-usage findings and fails the
// handshake (with a bad_certificate alert) unless all is well. A handshake
// never completes without that check.
#pragma once

#include <mbedtls/ssl.h>

#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/ssl/SslEngine.h"

namespace ssl {

class MbedTlsTrustManager;

class MbedTlsEngine : public SslEngine {
 public:
  MbedTlsEngine(MbedTlsTrustManager* tm, int nSuites, const int* suites, int nVersions,
                const int* versions, const char* host, const SslClientCredentials* credentials);
  ~MbedTlsEngine() override;

  bool handshake(rdr::InStream& in, rdr::OutStream& out) override;
  int write(const uint8_t* data, int length, rdr::OutStream& out) override;
  int read(rdr::InStream& in, rdr::OutStream& plain) override;
  int closeNotify(rdr::OutStream& out) override;
  const SslCertChain& peerCertificates() override;
  bool clientCertUsed() override;

  static int bioSend(void* ctx, const unsigned char* buf, size_t len);
  static int bioRecv(void* ctx, unsigned char* buf, size_t len);
  static void debugCallback(void* ctx, int level, const char* file, int line, const char* text);

 private:
  // Restores is_ and os_ on every exit of a call.
  class StreamScope;

  void verifyPeer();
  // The usage and curve findings for the leaf, as BADCERT flags.
  uint32_t leafUsageFlags(const mbedtls_x509_crt* leaf);

  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  SslCertificatePtr clientCert_;
  SslPrivateKeyPtr clientKey_;
  std::vector<int> suites_;
  std::vector<int> versions_;
  MbedTlsTrustManager* mbedtlsTm_;
  SslCertChain peerCerts_;
  plat::String host_;
  bool numericHost_ = false;
  bool peerVerified_ = false;
  bool closed_ = false;
  rdr::InStream* is_ = nullptr;
  rdr::OutStream* os_ = nullptr;
};

}  // namespace ssl
