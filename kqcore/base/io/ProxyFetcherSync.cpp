/*
 * Builds fetchers whose answer is fixed at construction and gives that answer inside fetch. The
 * factories differ in how they arrive at the URL: create passes its text through unchanged, while
 * the SOCKS and HTTP ones rebuild theirs from a parsed host and port. Each factory returns a new
 * object that the caller has to delete.
 */
#include "kqcore/base/io/ProxyFetcherSync.h"

#include "kqcore/base/io/EndpointUri.h"

namespace io {

namespace {

ProxyFetcherSync* forEndpoint(const char* scheme, const char* endpoint, int defaultPort,
                              const ProxyCredentials& credentials) {
  plat::String host;
  int port = 0;
  parseEndpoint(endpoint, host, &port, defaultPort, 0);
  plat::String canonical = formatEndpoint(host, port, -1, 0);
  plat::String url = plat::String::format("%s://%s", scheme, canonical.c_str());
  return new ProxyFetcherSync(url, credentials);
}

}  // namespace

ProxyFetcherSync::ProxyFetcherSync(const char* url, const ProxyCredentials& credentials)
    : url_(url), credentials_(credentials) {}

ProxyFetcherSync* ProxyFetcherSync::create(const char* url, const ProxyCredentials& credentials) {
  EndpointUri uri;
  uri.parse(url);
  if (uri.scheme.empty()) return createDirect();
  return new ProxyFetcherSync(url, credentials);
}

ProxyFetcherSync* ProxyFetcherSync::createDirect() {
  return new ProxyFetcherSync("direct://", ProxyCredentials());
}

ProxyFetcherSync* ProxyFetcherSync::createSocks(const char* endpoint,
                                                const ProxyCredentials& credentials) {
  return forEndpoint("socks", endpoint, 1080, credentials);
}

ProxyFetcherSync* ProxyFetcherSync::createHttp(const char* endpoint,
                                               const ProxyCredentials& credentials) {
  return forEndpoint("http", endpoint, 80, credentials);
}

void ProxyFetcherSync::fetch(ProxyFetcherCallback* callback) {
  // Copies first: the callback may destroy this fetcher.
  plat::String url(url_);
  ProxyCredentials credentials(credentials_);
  callback->proxyFetched(this, url, credentials);
}

}  // namespace io
