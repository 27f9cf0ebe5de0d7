// The TLS connector factory of the HTTP client: one trust manager over a
// certificate lookup, and a TLS connector per new connection. With the two
// builders of HTTP clients over such factories.
#pragma once

#include <memory>

#include "kqcore/base/http/HttpClient.h"

namespace ssl {

class SslCertLookup;
class SslTrustManager;
class SslVerifier;

class SslConnFactory : public http::SslConnectorFactory {
 public:
  // A null verifier means the public HTTPS verifier (host name and server
  // usage); a given one must outlive the factory.
  SslConnFactory(std::unique_ptr<SslCertLookup> lookup, SslVerifier* verifier);
  ~SslConnFactory() override;

  io::IoConnector* createConnector(io::IoConnector* underlying, const char* host) override;

 private:
  std::unique_ptr<SslTrustManager> tm_;
  SslVerifier* verifier_;
};

// An HTTP client whose "https" connections are validated against `lookup`,
// or against the system's trust store when it is null.
http::HttpClient* makeHttpsClient(std::unique_ptr<SslCertLookup> lookup);
// An HTTP client owning `factory`.
http::HttpClient* makeHttpClient(http::SslConnectorFactory* factory);

}  // namespace ssl
