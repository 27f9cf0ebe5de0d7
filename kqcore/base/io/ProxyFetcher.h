// How a proxy-aware connector learns which proxy serves its target: it asks
// a ProxyFetcher, which answers through ProxyFetcherCallback with a proxy
// URL ("direct://", "socks://host:port", "http://host:port") and the
// credentials to use with it.
#pragma once

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

namespace io {

class ProxyPasswdPrompt;
class ProxyFetcher;

// The user name and password to present to a proxy. The password is a
// secret: it is wiped when released and never logged.
struct ProxyCredentials {
  ProxyPasswdPrompt* prompt = nullptr;  // not owned; null when none
  plat::String user;
  plat::SecureString password;
};

class ProxyFetcherCallback {
 public:
  virtual ~ProxyFetcherCallback() = default;
  // The answer; `url` and `credentials` are only valid during the call. The
  // callee may destroy `fetcher`.
  virtual void proxyFetched(ProxyFetcher* fetcher, const char* url,
                            const ProxyCredentials& credentials) = 0;
  virtual void proxyFetchError(ProxyFetcher* fetcher, const plat::Exception& e) = 0;
};

class ProxyFetcher {
 public:
  ProxyFetcher() = default;
  ProxyFetcher(const ProxyFetcher&) = delete;
  ProxyFetcher& operator=(const ProxyFetcher&) = delete;
  virtual ~ProxyFetcher() = default;

  // Exactly one of the callback's operations follows, possibly inside this
  // call.
  virtual void fetch(ProxyFetcherCallback* callback) = 0;
};

}  // namespace io
