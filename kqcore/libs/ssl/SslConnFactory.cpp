/*
 * Builds HTTP clients whose TLS connections share one trust manager and one verifier. A connector
 * gets both as plain pointers, so the factory has to outlive the connectors it creates.
 */
#include "kqcore/libs/ssl/SslConnFactory.h"

#include "kqcore/base/http/native/NativeHttpClient.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslConnector.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "kqcore/libs/ssl/SslVerifier.h"

namespace ssl {

SslConnFactory::SslConnFactory(std::unique_ptr<SslCertLookup> lookup, SslVerifier* verifier)
    : tm_(SslTrustManager::create(std::move(lookup))),
      verifier_(verifier ? verifier : &SslPublicHttpsVerifier::instance()) {}

// Defined here, where SslTrustManager is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
SslConnFactory::~SslConnFactory() = default;

io::IoConnector* SslConnFactory::createConnector(io::IoConnector* underlying, const char* host) {
  return new SslConnector(underlying, verifier_, tm_.get(), host, nullptr);
}

http::HttpClient* makeHttpsClient(std::unique_ptr<SslCertLookup> lookup) {
  if (!lookup) lookup = SslCertLookupSystemFile::create();
  return makeHttpClient(new SslConnFactory(std::move(lookup), nullptr));
}

http::HttpClient* makeHttpClient(http::SslConnectorFactory* factory) {
  return new http::NativeHttpClient(factory);
}

}  // namespace ssl
