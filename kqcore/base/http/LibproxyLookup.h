// The system's proxy choice for one target as libproxy ("proxy[1]", loaded
// at run time) gives it: the first proxy URL of its answer for
// "https://host:port". Skipped when the process runs as root, so that no
// desktop proxy configuration steers a privileged process.
#pragma once

#include <mutex>

#include "kqcore/base/io/ProxyFetcher.h"
#include "kqcore/base/plat/String.h"

namespace io {
class ProxyFetcherSync;
}

namespace http {

// libproxy's factory, made on first use and kept; a failed attempt is made
// again on the next use, so a desktop whose proxy settings were not ready
// yet is asked again. Any thread.
class LibproxyFactory {
 public:
  using NewFn = void* (*)();
  explicit LibproxyFactory(NewFn make) noexcept : make_(make) {}
  LibproxyFactory(const LibproxyFactory&) = delete;
  LibproxyFactory& operator=(const LibproxyFactory&) = delete;
  // Null while making it fails.
  void* get();

 private:
  NewFn make_;
  void* factory_ = nullptr;
  std::mutex mutex_;
};

class LibproxyLookup {
 public:
  // Stands in for libproxy in tests: the answer for `url` in libproxy's own
  // form (a null-terminated malloc'd array of malloc'd texts, all released
  // by the lookup), or null.
  using GetProxiesFn = char** (*)(const char* url);

  // Asks libproxy (unless running as root). Logs on "ProxySettings".
  LibproxyLookup(const char* host, int port);
  // The same with the answer from `getProxies` instead of libproxy.
  LibproxyLookup(const char* host, int port, bool runningAsRoot, GetProxiesFn getProxies);

  // A fetcher answering proxyUrl with a copy of `credentials`, or null when
  // there is no URL. A URL that io::EndpointUri::parse refuses throws its
  // exception. The caller owns the result.
  io::ProxyFetcherSync* makeFetcher(const io::ProxyCredentials& credentials) const;

  // The first URL of the answer; null when there is none (no answer,
  // libproxy missing or failing, running as root).
  plat::SecureString proxyUrl;

 private:
  void lookup(const char* host, int port, bool runningAsRoot, GetProxiesFn getProxies);
};

}  // namespace http
