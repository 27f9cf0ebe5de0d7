/*
 * Asks libproxy, loaded at run time, which proxy applies to a host and port, and keeps the first
 * URL of the answer. A constructor runs the whole lookup; makeFetcher later turns the stored URL
 * into a fetcher, or returns null when there is none. The resolved functions and the libproxy
 * factory are shared by all lookups in the process.
 */
#include "kqcore/base/http/LibproxyLookup.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/ProxyFetcherSync.h"
#include "kqcore/base/plat/DynamicFn.h"
#include "kqcore/base/plat/LogSrc.h"

namespace http {

namespace {

plat::LogSrc logSrc("ProxySettings");

const char kLibs[] = "proxy[1]";

using FactoryNewFn = void* (*)();
using FactoryGetProxiesFn = char** (*)(void*, const char*);
using FactoryFreeFn = void (*)(void*);

// Null when libproxy or one of its functions is missing.
FactoryGetProxiesFn libproxyGetProxies() {
  static plat::DynamicFn factoryNew(kLibs, "px_proxy_factory_new");
  static plat::DynamicFn getProxies(kLibs, "px_proxy_factory_get_proxies");
  static plat::DynamicFn factoryFree(kLibs, "px_proxy_factory_free");
  // All three functions must resolve, or libproxy counts as unavailable.
  if (!factoryNew || !getProxies || !factoryFree) return nullptr;
  return getProxies.as<FactoryGetProxiesFn>();
}

// The process-wide factory; null while making it fails.
void* libproxyFactory() {
  static plat::DynamicFn factoryNew(kLibs, "px_proxy_factory_new");
  static LibproxyFactory factory(factoryNew.as<FactoryNewFn>());
  return factory.get();
}

// Takes the first URL and releases the whole answer.
plat::SecureString firstProxy(char** proxies) {
  plat::SecureString first;
  if (!proxies) return first;
  // The first URL is taken before the loop wipes and frees every entry, this one included. The
  // array ends with a null pointer and is itself freed last.
  if (proxies[0]) first.assign(proxies[0]);
  for (char** p = proxies; *p; p++) {
    // A proxy URL may carry a password.
    plat::secureZero(*p, strlen(*p));
    free(*p);
  }
  free(proxies);
  return first;
}

}  // namespace

void* LibproxyFactory::get() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null result is not remembered: the next call tries again. The lock keeps two threads from
  // each making a factory.
  if (!factory_) factory_ = make_();
  return factory_;
}

LibproxyLookup::LibproxyLookup(const char* host, int port) {
  lookup(host, port, geteuid() == 0, nullptr);
}

LibproxyLookup::LibproxyLookup(const char* host, int port, bool runningAsRoot,
                               GetProxiesFn getProxies) {
  lookup(host, port, runningAsRoot, getProxies);
}

void LibproxyLookup::lookup(const char* host, int port, bool runningAsRoot,
                            GetProxiesFn getProxies) {
  // This comes before everything else, so as root neither libproxy nor a passed-in getProxies is
  // called and proxyUrl is not assigned.
  if (runningAsRoot) {
    logSrc.debug("libproxy: skipping as root");
    return;
  }
  plat::String url =
      plat::String::format("https://%s", io::formatEndpoint(host, port, -1, 0).c_str());
  // A passed-in function replaces libproxy entirely; no library is loaded and no factory is made.
  if (getProxies) {
    proxyUrl = firstProxy(getProxies(url));
    return;
  }
  FactoryGetProxiesFn get = libproxyGetProxies();
  if (!get) {
    logSrc.debug("libproxy support not available");
    return;
  }
  // Must follow the check above: libproxyFactory uses px_proxy_factory_new without testing that it
  // was found.
  void* factory = libproxyFactory();
  if (!factory) {
    logSrc.error("libproxy: px_proxy_factory_new failed");
    return;
  }
  proxyUrl = firstProxy(get(factory, url));
}

io::ProxyFetcherSync* LibproxyLookup::makeFetcher(const io::ProxyCredentials& credentials) const {
  if (proxyUrl.isNull()) return nullptr;
  return io::ProxyFetcherSync::create(proxyUrl, credentials);
}

}  // namespace http
