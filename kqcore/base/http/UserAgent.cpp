/*
 * Builds the User-Agent text and the product's web addresses. The start-up stores a version
 * through setProductVersion(); userAgent() later reads it, gathers the system facts and passes
 * them to formatUserAgent(), which does only the formatting. The version is shared between threads
 * and guarded by one mutex.
 */
#include "kqcore/base/http/UserAgent.h"

#include <cstring>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace http {

namespace {

plat::StringParameter productUriParam("_ProductUri", "Base address of the product's web pages", "");

// The mutex and the text are function-local statics, built on first use, so they work even when
// called during static initialisation.
plat::Mutex& versionMutex() {
  static plat::Mutex m;
  return m;
}

plat::String& versionText() {
  static plat::String v;
  return v;
}

}  // namespace

void setProductVersion(const char* text) {
  plat::Lock l(versionMutex());
  versionText() = plat::String(text);
}

plat::String productVersion() {
  plat::Lock l(versionMutex());
  return versionText();
}

plat::String formatUserAgent(const char* app, const char* version, const char* distro,
                             const char* os, const char* arch, const char* locale) {
  plat::DString out;
  out.append(app ? app : "");
  if (version && *version) {
    // The version ends at its first space or "d": "1.2d3" and "1.2 beta" both give "/1.2".
    int n = int(std::strcspn(version, " d"));
    out.append("/").append(version, n);
  }
  out.append(" (");
  if (distro && *distro) out.appendf("%s; ", distro);
  out.appendf("%s; %s", os ? os : "", arch ? arch : "");
  if (!locale || std::strlen(locale) > 64) locale = "en_US";
  out.appendf("; %s)", locale);
  return plat::String(out.c_str());
}

plat::String userAgent() {
  plat::String version = productVersion();
  char arch[64];
  os::getArchName(arch, sizeof arch);
  plat::String locales = loc::Localize::instance().getLocales();
  // The locales are a colon-separated list and only the first is sent: "de_DE:en" gives "de_DE".
  plat::String first(plat::strDup(locales.c_str(), int(std::strcspn(locales.c_str(), ":"))));
  return formatUserAgent(os::AppInfo::getApp(), version, os::getDistroName(), os::getOsName(), arch,
                         first.empty() ? "en_US" : first.c_str());
}

plat::String productUri(const char* path) {
  return plat::String::format("%s%s", productUriParam.c_str(), path ? path : "");
}

}  // namespace http
