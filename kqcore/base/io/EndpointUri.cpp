#include "kqcore/base/io/EndpointUri.h"

#include <cstring>

#include "kqcore/base/io/IpInfoMessages.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/PercentCoding.h"
#include "kqcore/base/plat/Utf8.h"

namespace io {

namespace {

[[maybe_unused]] const int endpointUriRegistered = registerIoMessages();

EndpointInvalid invalid(const char* key) {
  return EndpointInvalid(LOC_TRANSLATE(key));
}

// The URI and query parsers report structure errors as plain exceptions of
// the same type text.
plat::Exception invalidPlain(const char* key) {
  plat::Exception e(LOC_TRANSLATE(key));
  e.setType("EndpointInvalid");
  return e;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keptInUri(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c >= 0x26 && c <= 0x2e) return true;
  if (c >= 0x80) return true;
  return strchr(" !$;=_~", c) != nullptr && c != '\0';
}

// unescapeUriText for a password: every intermediate copy is wiped.
plat::SecureString unescapeSecret(const char* text) {
  plat::SecureString decoded;
  try {
    decoded = plat::SecureString(plat::percentDecode(text, false));
  } catch (plat::Exception&) {
    throw invalid("io_error_endpoint_badescape");
  }
  return plat::SecureString(plat::fixUtf8(decoded.c_str()));
}

}  // namespace

EndpointInvalid::EndpointInvalid(const char* text) : plat::Exception(text) {
  setType("EndpointInvalid");
}

void parseEndpoint(const char* text, plat::String& host, int* port, int basePort,
                   int displayRange) {
  host.reset();
  if (!text) text = "";
  int len = int(strlen(text));
  if (basePort < 0 && len == 0) throw invalid("io_error_endpoint_empty");

  int sep;
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    if (!close) throw invalid("io_error_endpoint_bracket");
    if (close == text + 1) throw invalid("io_error_endpoint_empty");
    sep = int(close - text) + 1;
  } else {
    const char* colon = strchr(text, ':');
    sep = colon ? int(colon - text) : len;
  }
  if (text[sep] != '\0' && text[sep] != ':') throw invalid("io_error_endpoint_general");

  bool havePort = false;
  if (text[sep] == ':') {
    bool doubleColon = text[sep + 1] == ':';
    const char* num = text + sep + (doubleColon ? 2 : 1);
    if (*num) {
      int n = 0;
      const char* cursor = num;
      if (!plat::strToInt(n, &cursor, 10) || *cursor) throw invalid("io_error_endpoint_badport");
      if (!port) throw invalid("io_error_endpoint_badport");
      long long p = n;
      if (!doubleColon && n < displayRange && n >= 0 && basePort >= 0) p = (long long)basePort + n;
      if (p < 1 || p > 65535) throw invalid("io_error_endpoint_badport");
      *port = int(p);
      havePort = true;
    }
  }
  if (!havePort && port) {
    if (basePort < 0) throw invalid("io_error_endpoint_badport");
    if (basePort < 1 || basePort > 65535) throw invalid("io_error_endpoint_badport");
    *port = basePort;
  }

  if (sep == 0) {
    host = plat::String("localhost");
    return;
  }
  int innerStart = text[0] == '[' ? 1 : 0;
  int innerEnd = text[0] == '[' ? sep - 1 : sep;
  for (int i = innerStart; i < innerEnd; i++)
    if (text[i] == '[' || text[i] == ']') throw invalid("io_error_endpoint_general");
  host = plat::strDup(text, sep);
}

plat::String formatEndpoint(const char* host, int port, int basePort, int displayRange) {
  plat::String h = bracketHost(host ? host : "");
  if (port == basePort) return h;
  if (displayRange == 0) return plat::String::format("%s:%d", h.c_str(), port);
  // A display number only means something against a base port.
  if (basePort >= 0 && port >= basePort && (long long)port < (long long)basePort + displayRange)
    return plat::String::format("%s:%d", h.c_str(), port - basePort);
  return plat::String::format("%s::%d", h.c_str(), port);
}

plat::String endpointHost(const char* text, int basePort) {
  plat::String host;
  int port = 0;
  parseEndpoint(text, host, &port, basePort, 0);
  plat::String bare = unbracketHost(host);
  return formatEndpoint(bare, port, basePort, 0);
}

plat::String bracketHost(const char* text) {
  if (!text) return plat::String();
  if (strchr(text, ':') && text[0] != '[') return plat::String::format("[%s]", text);
  return plat::String(text);
}

plat::String unbracketHost(const char* text) {
  if (!text) return plat::String();
  if (text[0] != '[') return plat::String(text);
  int len = int(strlen(text));
  if (len < 2 || text[len - 1] != ']') throw invalid("io_error_endpoint_bracket");
  return plat::strDup(text + 1, len - 2);
}

plat::String escapeUriText(const char* text) {
  if (!text) text = "";
  plat::DString out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    if (keptInUri(*p))
      out.append(reinterpret_cast<const char*>(p), 1);
    else
      out.appendf("%%%.2X", unsigned(*p));
  }
  return plat::String(out.c_str());
}

plat::String unescapeUriText(const char* text, bool plusIsSpace) {
  plat::String decoded;
  try {
    decoded = plat::percentDecode(text ? text : "", plusIsSpace);
  } catch (plat::Exception&) {
    throw invalid("io_error_endpoint_badescape");
  }
  return plat::fixUtf8(decoded.c_str());
}

plat::StringMap parseQuery(const char* text, bool plusIsSpace) {
  plat::StringMap map;
  if (!text) return map;
  const char* p = text;
  for (;;) {
    const char* end = p + strcspn(p, "&;");
    const char* eq = static_cast<const char*>(memchr(p, '=', size_t(end - p)));
    if (!eq || eq == p) throw invalidPlain("io_error_endpoint_general");
    plat::String key = unescapeUriText(plat::strDup(p, int(eq - p)), plusIsSpace);
    plat::String value = unescapeUriText(plat::strDup(eq + 1, int(end - eq - 1)), plusIsSpace);
    if (map.count(key)) throw invalidPlain("io_error_endpoint_general");
    map.emplace(std::move(key), std::move(value));
    if (!*end) break;
    p = end + 1;
  }
  return map;
}

plat::String fileUrlToPath(const char* url) {
  static const char kPrefix[] = "file://";
  if (!url || !plat::strStartsWithNoCase(url, kPrefix))
    throw plat::Exception("File URL must start with file://");
  const char* server = url + sizeof kPrefix - 1;
  const char* slash = strchr(server, '/');
  if (slash) {
    for (const char* p = slash; (p = strchr(p, '%')) != nullptr; p++) {
      int hi = hexValue(p[1]);
      int lo = hi < 0 ? -1 : hexValue(p[2]);
      if (lo < 0) break;
      int c = hi * 16 + lo;
      if (c == '/') throw plat::Exception("File names may not contain '/'");
      // The decoder would end the path at the NUL and name another file.
      if (c == 0) throw plat::Exception("File names may not contain NUL");
    }
  }
  int serverLen = slash ? int(slash - server) : int(strlen(server));
  if (serverLen != 0 && !(serverLen == 9 && strncmp(server, "localhost", 9) == 0))
    throw plat::Exception("Unsupported server name in file:// URL");
  if (!slash) return plat::String("/");
  plat::String raw = plat::strDup(slash, int(strcspn(slash, "?#")));
  plat::String decoded = unescapeUriText(raw, true);
  return plat::pathClean(decoded);
}

void EndpointUri::parse(const char* text) {
  if (!text) {
    scheme.reset();
    user.reset();
    host.reset();
    path.reset();
    query.reset();
    fragment.reset();
    password.reset();
    return;
  }
  plat::String newScheme, newUser, newHost, newPath, newQuery, newFragment;
  plat::SecureString newPassword;

  const char* p = text;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (isAlpha(*p)) {
    const char* q = p;
    while (isAlpha(*q) || (*q >= '0' && *q <= '9') || *q == '+' || *q == '-' || *q == '.') q++;
    if (strncmp(q, "://", 3) == 0) {
      newScheme = plat::strDup(p, int(q - p));
      plat::strToLowerAscii(newScheme);
      p = q + 3;
    }
  }

  const char* stop = p + strcspn(p, "/?#[]@");
  if (*stop == '@') {
    const char* colon = static_cast<const char*>(memchr(p, ':', size_t(stop - p)));
    if (colon) {
      if (memchr(colon + 1, ':', size_t(stop - colon - 1)))
        throw invalidPlain("io_error_endpoint_general");
      newUser = unescapeUriText(plat::strDup(p, int(colon - p)), false);
      plat::SecureString raw(plat::strDup(colon + 1, int(stop - colon - 1)));
      newPassword = unescapeSecret(raw);
    } else {
      newUser = unescapeUriText(plat::strDup(p, int(stop - p)), false);
    }
    p = stop + 1;
  }

  const char* hostEnd;
  if (*p == '[') {
    const char* close = strchr(p, ']');
    if (!close) throw invalidPlain("io_error_endpoint_bracket");
    hostEnd = close + strcspn(close, "/?#");
  } else {
    hostEnd = p + strcspn(p, "/?#");
  }
  newHost = plat::strDup(p, int(hostEnd - p));
  p = hostEnd;

  newPath = plat::String("");
  if (*p == '/') {
    while (*p == '/') p++;
    const char* end = p + strcspn(p, "?#");
    newPath = plat::strDup(p, int(end - p));
    p = end;
  }
  if (*p == '?') {
    const char* end = p + 1 + strcspn(p + 1, "#");
    newQuery = plat::strDup(p + 1, int(end - p - 1));
    p = end;
  }
  if (*p == '#') newFragment = plat::String(p + 1);

  scheme = std::move(newScheme);
  user = std::move(newUser);
  host = std::move(newHost);
  path = std::move(newPath);
  query = std::move(newQuery);
  fragment = std::move(newFragment);
  password = std::move(newPassword);
}

plat::String EndpointUri::formatPath(const char* path, const char* query) {
  if (!path) path = "";
  plat::DString out;
  if (path[0] != '/') out.append("/");
  out.append(path);
  if (query && *query) out.appendf("?%s", query);
  return plat::String(out.c_str());
}

}  // namespace io
