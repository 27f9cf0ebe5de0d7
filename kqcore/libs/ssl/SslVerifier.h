// Judges a peer chain that the trust manager accepted against the server
// that was meant: the host name or address (SslHostnameVerifier), server
// usage (SslPublicUsageVerifier), or both (SslPublicHttpsVerifier, the
// default of TLS connectors). One static instance of each.
#pragma once

#include "kqcore/libs/ssl/SslCertificate.h"

namespace ssl {

class SslVerifier {
 public:
  // Returns when acceptable, else throws SslException. An empty chain throws
  // plat::AssertionFail. `endpoint` is the text the server was reached by.
  virtual void verify(const SslCertChain& chain, const char* endpoint) = 0;
  virtual ~SslVerifier() = default;
};

class SslHostnameVerifier : public SslVerifier {
 public:
  static SslHostnameVerifier& instance();
  // SslException 9 when the leaf is not for the endpoint's host.
  void verify(const SslCertChain& chain, const char* endpoint) override;
};

class SslPublicUsageVerifier : public SslVerifier {
 public:
  static SslPublicUsageVerifier& instance();
  // SslException 6 when the chain is not meant for TLS servers.
  void verify(const SslCertChain& chain, const char* endpoint) override;
};

class SslPublicHttpsVerifier : public SslVerifier {
 public:
  static SslPublicHttpsVerifier& instance();
  void verify(const SslCertChain& chain, const char* endpoint) override;
};

// A numeric host matches iPAddress entries only; a name matches the dNSName
// entries, or the common name when there is none. `commonName` may be null.
bool hostMatches(const char* host, const SslAltNames& altNames, const char* commonName);
// The host part of an endpoint text ("host", "host::port", "[v6]:port").
// Throws io::EndpointInvalid.
plat::String endpointHostPart(const char* endpoint);
// One pattern against one host name: labels compare ignoring ASCII case; a
// "*" may stand for the whole first label of a pattern of three labels or
// more.
bool nameMatches(const char* host, const char* pattern);

}  // namespace ssl
