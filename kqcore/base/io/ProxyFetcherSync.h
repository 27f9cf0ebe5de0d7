// The fetcher that knows its answer in advance (from the proxy settings) and
// gives it at once, inside fetch.
#pragma once

#include "kqcore/base/io/ProxyFetcher.h"

namespace io {

class ProxyFetcherSync : public ProxyFetcher {
 public:
  // Answers `url` and a copy of `credentials` to every request.
  ProxyFetcherSync(const char* url, const ProxyCredentials& credentials);

  // A fetcher answering `url` when it has a scheme, else createDirect. A URL
  // that EndpointUri::parse refuses throws its exception. The caller owns
  // the result.
  static ProxyFetcherSync* create(const char* url, const ProxyCredentials& credentials);
  // Answers "direct://" with empty credentials.
  static ProxyFetcherSync* createDirect();
  // Answers "socks://host:port" for the endpoint text (default port 1080);
  // a bad endpoint throws EndpointInvalid.
  static ProxyFetcherSync* createSocks(const char* endpoint, const ProxyCredentials& credentials);
  // Answers "http://host:port" (default port 80).
  static ProxyFetcherSync* createHttp(const char* endpoint, const ProxyCredentials& credentials);

  // Calls proxyFetched with copies of the URL and the credentials; the
  // copied password is wiped afterwards.
  void fetch(ProxyFetcherCallback* callback) override;

  const char* url() const noexcept { return url_.c_str(); }
  const ProxyCredentials& credentials() const noexcept { return credentials_; }

 private:
  plat::String url_;
  ProxyCredentials credentials_;
};

}  // namespace io
