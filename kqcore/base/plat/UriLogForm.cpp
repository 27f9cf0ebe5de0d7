#include "kqcore/base/plat/UriLogForm.h"

#include <cstring>

namespace plat {

namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

String uriForLog(const char* scheme, bool hasUserInfo, const char* rest) {
  if (!rest) rest = "";
  // A password may itself hold an unescaped "@": everything up to the last
  // one is hidden.
  if (const char* at = std::strrchr(rest, '@')) {
    hasUserInfo = true;
    rest = at + 1;
  }
  return String::format("%s%s%s%s", scheme ? scheme : "", scheme ? "://" : "",
                        hasUserInfo ? kUserInfoMask : "", rest);
}

String maskUserInfo(const char* uri) {
  if (!uri) return String();
  const char* p = uri;
  bool alpha = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
  if (alpha) {
    while (isSchemeChar(*p)) p++;
    if (std::strncmp(p, "://", 3) == 0) {
      String scheme = strDup(uri, int(p - uri));
      return uriForLog(scheme.c_str(), false, p + 3);
    }
  }
  return uriForLog(nullptr, false, uri);
}

}  // namespace plat
