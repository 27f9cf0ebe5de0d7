// The User-Agent text of every request and CONNECT:
// "app/version (distribution; system; architecture; locale)", and the
// product's web addresses.
#pragma once

#include "kqcore/base/plat/String.h"

namespace http {

// The version shown after the application name; the start-up sets it (the
// product layer sits above this one). Unset: no "/version".
void setProductVersion(const char* versionText);
// The version set, or null.
plat::String productVersion();

// Needs the application name (fatal assertion of os::AppInfo otherwise).
plat::String userAgent();
// The same from given parts; `distro` and `version` may be null. A locale
// longer than 64 bytes becomes "en_US".
plat::String formatUserAgent(const char* app, const char* version, const char* distro,
                             const char* os, const char* arch, const char* locale);

// `_ProductUri` followed by path.
plat::String productUri(const char* path);

}  // namespace http
