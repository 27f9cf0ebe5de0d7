// How a URI that may carry credentials in its user information
// ("user:password@") shows in a log line or a listing: "***:***@" in its
// place, whatever the user information held.
#pragma once

#include "kqcore/base/plat/String.h"

namespace plat {

constexpr const char* kUserInfoMask = "***:***@";

// "scheme://" (when `scheme` is not null), "***:***@" when `hasUserInfo`,
// then `rest` from just past its last "@" (all of it when it has none;
// an "@" there still counts as user information).
String uriForLog(const char* scheme, bool hasUserInfo, const char* rest);
// The URI text in that form: its scheme as written (when it starts with
// "scheme://"), user information up to the last "@". Null stays null.
String maskUserInfo(const char* uri);

}  // namespace plat
