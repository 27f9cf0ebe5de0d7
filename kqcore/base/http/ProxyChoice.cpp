#include "kqcore/base/http/ProxyChoice.h"

#include <cstdlib>
#include <cstring>

#include "kqcore/base/http/HttpConnectConnector.h"
#include "kqcore/base/http/HttpSyntax.h"
#include "kqcore/base/http/ProxyConfig.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/NetMask.h"
#include "kqcore/base/io/ProxyFetcherSync.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/UriLogForm.h"
#include "kqcore/base/rdr/FileInStream.h"

namespace http {

namespace {

plat::LogSrc logSrc("ProxySettings");

const struct {
  const char* name;
  int slot;
} kEnvironment[] = {
    {"http_proxy", ProxySettings::kHttp},    {"https_proxy", ProxySettings::kHttps},
    {"SOCKS_SERVER", ProxySettings::kSocks}, {"SOCKS_VERSION", ProxySettings::kSocksVersion},
    {"no_proxy", ProxySettings::kBypass},    {"ALL_PROXY", ProxySettings::kSocks},
};

const char* slotLabel(int slot) {
  switch (slot) {
    case ProxySettings::kHttp:
      return "HTTP proxy";
    case ProxySettings::kHttps:
      return "HTTPS proxy";
    case ProxySettings::kSocks:
      return "SOCKS proxy";
    default:
      return "SOCKS version";
  }
}

// The variable as written, else in the other letter case.
const char* getenvEitherCase(const char* name) {
  if (const char* v = getenv(name)) return v;
  plat::String other(name);
  if (name[0] >= 'A' && name[0] <= 'Z')
    plat::strToLowerAscii(other);
  else
    plat::strToUpperAscii(other);
  return getenv(other);
}

bool allDigits(const char* p) {
  if (!*p) return false;
  for (; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Splits an entry written with an explicit port ("host:port",
// "host::port", "[address]:port"); false for any other entry.
bool splitPortEntry(const char* entry, plat::String& host, int& port) {
  const char* sep;
  const char* hostEnd;
  if (entry[0] == '[') {
    const char* close = std::strchr(entry, ']');
    if (!close || close[1] != ':') return false;
    host = plat::strDup(entry + 1, int(close - entry - 1));
    sep = close + 1;
    hostEnd = nullptr;
  } else {
    sep = std::strchr(entry, ':');
    if (!sep || sep == entry) return false;
    hostEnd = sep;
  }
  const char* digits = sep + 1;
  if (*digits == ':') digits++;
  if (!allDigits(digits)) return false;
  if (hostEnd) host = plat::strDup(entry, int(hostEnd - entry));
  try {
    port = plat::parseInt(digits, 10, nullptr, 0, 65535);
  } catch (plat::BadNum&) {
    return false;
  }
  return true;
}

bool patternMatches(const char* pattern, const char* host, bool hostIsLiteral) {
  if (std::strcmp(pattern, "*") == 0) return true;
  bool isMask = false;
  io::NetMask mask;
  try {
    mask = io::NetMask(pattern);
    isMask = true;
  } catch (plat::Exception&) {
  }
  if (isMask) {
    if (!hostIsLiteral) return false;
    try {
      return mask.matches(host);
    } catch (plat::Exception&) {
      return false;
    }
  }
  if (hostIsLiteral) return false;
  plat::String p(pattern);
  int len = p.length();
  if (len > 0 && p.c_str()[len - 1] == '.') p.data()[len - 1] = '\0';
  if (plat::strStartsWith(p, "*.")) p = plat::String(p.c_str() + 1);
  if (p == plat::String("<local>")) return std::strchr(host, '.') == nullptr;
  if (p.c_str()[0] == '.')
    return plat::strEndsWithNoCase(host, p) && std::strlen(host) > std::strlen(p);
  return strcasecmp(p, host) == 0;
}

io::ProxyCredentials withValueCredentials(const io::ProxyCredentials& given,
                                          const plat::String& user,
                                          const plat::SecureString& password) {
  io::ProxyCredentials c;
  c.prompt = given.prompt;
  c.user = user.isNull() ? given.user : user;
  c.password = password.isNull() ? given.password : password;
  return c;
}

}  // namespace

const char* ProxySettings::value(int slot) const {
  auto it = slots.find(slot);
  return it == slots.end() || it->second.value.empty() ? nullptr : it->second.value.c_str();
}

ProxySettings settingsFromEnvironment(const char* host, int port) {
  ProxySettings s;
  s.host = plat::String(host);
  s.port = port;
  for (auto& e : kEnvironment)
    if (const char* v = getenvEitherCase(e.name)) s.slots[e.slot].value = plat::String(v);
  return s;
}

bool parseProxyValue(plat::String& out, const ProxySettings& settings, int slot,
                     const char* scheme1, const char* scheme2, plat::String& user,
                     plat::SecureString& password) {
  const char* label = slotLabel(slot);
  const char* value = settings.value(slot);
  if (!value) {
    logSrc.verbose("%s is not set", label);
    return false;
  }
  io::EndpointUri uri;
  try {
    uri.parse(value);
  } catch (plat::Exception&) {
    logSrc.debug("%s is invalid", label);
    return false;
  }
  const char* scheme = uri.scheme.isNull() ? scheme1 : uri.scheme.c_str();
  bool hasCredentials = !uri.user.isNull() || !uri.password.isNull();
  // Credentials are never logged.
  logSrc.debug("%s is %s", label, plat::uriForLog(scheme, hasCredentials, uri.host).c_str());
  if (!uri.scheme.isNull() && std::strcmp(scheme, scheme1) != 0 &&
      !(scheme2 && std::strcmp(scheme, scheme2) == 0))
    return false;
  if (uri.host.empty()) return false;
  int port = schemeDefaultPort(scheme, 1080);
  plat::String host;
  try {
    io::parseEndpoint(uri.host, host, &port, port, 0);
  } catch (plat::Exception&) {
    logSrc.debug("%s is invalid", label);
    return false;
  }
  if (!uri.user.isNull()) {
    user = uri.user;
    password = uri.password;
  }
  out = plat::String::format("%s:%d", io::bracketHost(host).c_str(), port);
  return true;
}

bool isBypassed(const ProxySettings& settings) {
  const char* list = settings.value(ProxySettings::kBypass);
  if (!list) return false;
  logSrc.debug("Bypass list is %s", list);
  plat::String host(settings.host);
  if (host.c_str()[0] == '[') {
    try {
      host = io::unbracketHost(host);
    } catch (plat::Exception&) {
    }
  }
  int hostLen = host.length();
  if (hostLen > 0 && host.c_str()[hostLen - 1] == '.') host.data()[hostLen - 1] = '\0';
  bool literal = isLiteralAddress(host);
  plat::String copy(list);
  char* cursor = copy.data();
  while (char* entry = plat::strTokAny(&cursor, ", \t", nullptr, true)) {
    plat::String pattern(entry);
    // A bare address or network is never read as host and port ("::1").
    bool isMask = false;
    try {
      io::NetMask m(entry);
      isMask = true;
    } catch (plat::Exception&) {
    }
    plat::String entryHost;
    int entryPort;
    if (!isMask && splitPortEntry(entry, entryHost, entryPort)) {
      if (entryPort != settings.port) continue;
      pattern = entryHost;
    }
    if (patternMatches(pattern, host, literal)) return true;
  }
  return false;
}

io::ProxyFetcher* chooseFromSettings(const ProxySettings& settings,
                                     const io::ProxyCredentials& credentials) {
  if (isBypassed(settings)) {
    logSrc.debug("Host appears in proxy bypass list");
    return io::ProxyFetcherSync::createDirect();
  }
  plat::String endpoint, user;
  plat::SecureString password;
  if (parseProxyValue(endpoint, settings, ProxySettings::kSocks, "socks", "socks5", user,
                      password)) {
    const char* version = settings.value(ProxySettings::kSocksVersion);
    int v = 5;
    bool numeric = false;
    if (version) {
      try {
        v = plat::parseInt(version);
        numeric = true;
      } catch (plat::BadNum&) {
      }
    }
    if (numeric && v != 5) {
      logSrc.debug("Socks version %s is not supported", version);
    } else {
      return io::ProxyFetcherSync::createSocks(endpoint,
                                               withValueCredentials(credentials, user, password));
    }
  }
  user = plat::String();
  password = plat::SecureString();
  if (parseProxyValue(endpoint, settings, ProxySettings::kHttps, "http", "https", user, password) ||
      parseProxyValue(endpoint, settings, ProxySettings::kHttp, "http", "https", user, password))
    return io::ProxyFetcherSync::createHttp(endpoint,
                                            withValueCredentials(credentials, user, password));
  return nullptr;
}

io::ProxyFetcher* discoverSystemProxy(const char* host, int port,
                                      const io::ProxyCredentials& credentials,
                                      const SystemProxySources& sources) {
  ProxySettings env = settingsFromEnvironment(host, port);
  if (io::ProxyFetcher* f = chooseFromSettings(env, credentials)) return f;

  try {
    rdr::FileInStream in(sources.sysconfigFile);
    ProxySettings file;
    file.host = plat::String(host);
    file.port = port;
    bool disabled = false;
    for (;;) {
      plat::String key;
      plat::String value;
      try {
        value = os::readEnvFileLine(in, &key);
      } catch (rdr::EndOfStream&) {
        break;
      }
      if (value.isNull()) continue;
      if (key == plat::String("PROXY_ENABLED") && strcasecmp(value, "no") == 0) {
        disabled = true;
        break;
      }
      int slot = -1;
      if (strcasecmp(key, "HTTP_PROXY") == 0)
        slot = ProxySettings::kHttp;
      else if (strcasecmp(key, "HTTPS_PROXY") == 0)
        slot = ProxySettings::kHttps;
      else if (strcasecmp(key, "SOCKS_PROXY") == 0 || strcasecmp(key, "SOCKS_SERVER") == 0)
        slot = ProxySettings::kSocks;
      else if (strcasecmp(key, "SOCKS_VERSION") == 0)
        slot = ProxySettings::kSocksVersion;
      if (slot >= 0) file.slots[slot].value = value;
    }
    if (!disabled) {
      logSrc.debug("Using proxy settings from /etc/sysconfig/proxy");
      if (io::ProxyFetcher* f = chooseFromSettings(file, credentials)) return f;
    }
  } catch (plat::Exception&) {
    // No file, or unreadable: on to libproxy.
  }

  std::unique_ptr<LibproxyLookup> lookup(
      sources.getProxies ? new LibproxyLookup(host, port, sources.runningAsRoot, sources.getProxies)
                         : new LibproxyLookup(host, port));
  if (io::ProxyFetcher* f = lookup->makeFetcher(credentials)) return f;
  return io::ProxyFetcherSync::createDirect();
}

io::ProxyFetcher* makeProxyFetcher(ProxyConfig*& config, const char* host, int port,
                                   io::ProxyPasswdPrompt* prompt,
                                   const SystemProxySources& sources) {
  io::ProxyCredentials credentials;
  credentials.prompt = prompt;
  if (config) {
    plat::String server = config->server();
    if (!(server == plat::String("<system>"))) {
      credentials.user = config->userName();
      credentials.password = config->password();
      return io::ProxyFetcherSync::create(server, credentials);
    }
  }
  return discoverSystemProxy(host, port, credentials, sources);
}

io::ProxyFetcher* makeProxyFetcherForUrl(ProxyConfig*& config, const char* url) {
  io::EndpointUri uri;
  uri.parse(url);
  const char* scheme = uri.scheme.c_str();
  int port = schemeDefaultPort(scheme, 80);
  plat::String host;
  io::parseEndpoint(uri.host, host, &port, port, 0);
  return makeProxyFetcher(config, io::unbracketHost(host), port, nullptr);
}

io::ProxyFetcherConnector* makeProxyConnector(ProxyConfig*& config, const char* host, int port,
                                              io::ProxyPasswdPrompt* prompt) {
  HttpConnectConnector::install();
  return new io::ProxyFetcherConnector(host, port, makeProxyFetcher(config, host, port, prompt));
}

}  // namespace http
