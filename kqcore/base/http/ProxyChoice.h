// Which proxy serves a new outgoing connection: the proxy of the settings,
// or with "<system>" the system's own choice: the proxy environment
// variables, then /etc/sysconfig/proxy, then libproxy, else direct. The
// bypass list of no_proxy exempts hosts.
//
// The configured proxy user and password accompany only the configured
// proxy: a proxy the system names gets the credentials written in its own
// value, never the stored ones.
#pragma once

#include <map>

#include "kqcore/base/http/LibproxyLookup.h"
#include "kqcore/base/io/ProxyFetcher.h"
#include "kqcore/base/io/ProxyFetcherConnector.h"

namespace http {

class ProxyConfig;

// One decision's view of the system settings.
struct ProxySettings {
  enum Slot { kHttp = 0, kHttps = 1, kSocks = 2, kSocksVersion = 3, kBypass = 4 };
  struct Entry {
    plat::String value;
  };
  plat::String host;
  int port = 0;
  std::map<int, Entry> slots;

  const char* value(int slot) const;
};

// Where the system settings come from; tests give their own.
struct SystemProxySources {
  const char* sysconfigFile = "/etc/sysconfig/proxy";
  // Null: the real libproxy, skipped when running as root.
  LibproxyLookup::GetProxiesFn getProxies = nullptr;
  // With getProxies: whether to act as root.
  bool runningAsRoot = false;
};

// The caller owns the results.
io::ProxyFetcher* makeProxyFetcher(ProxyConfig*& config, const char* host, int port,
                                   io::ProxyPasswdPrompt* prompt,
                                   const SystemProxySources& sources = SystemProxySources());
io::ProxyFetcher* makeProxyFetcherForUrl(ProxyConfig*& config, const char* url);
io::ProxyFetcherConnector* makeProxyConnector(ProxyConfig*& config, const char* host, int port,
                                              io::ProxyPasswdPrompt* prompt);
io::ProxyFetcher* discoverSystemProxy(const char* host, int port,
                                      const io::ProxyCredentials& credentials,
                                      const SystemProxySources& sources = SystemProxySources());

// The settings of the proxy environment variables for a target.
ProxySettings settingsFromEnvironment(const char* host, int port);
// A fetcher for the settings, or null when they name no usable proxy.
io::ProxyFetcher* chooseFromSettings(const ProxySettings& settings,
                                     const io::ProxyCredentials& credentials);
bool isBypassed(const ProxySettings& settings);
// "host:port" of the slot's value when its scheme is scheme1 or scheme2 (or
// it has none); user and password receive those written in the value.
bool parseProxyValue(plat::String& out, const ProxySettings& settings, int slot,
                     const char* scheme1, const char* scheme2, plat::String& user,
                     plat::SecureString& password);

}  // namespace http
