// Test set-up shared by the authentication and protocol tests: English texts
// and the permission letters that the feature libraries register in a
// complete server.
#pragma once

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/Permissions.h"

namespace kqauth::test {

inline bool useEnglishAndAllLetters() {
  static const bool done = [] {
    loc::Localize::instance().init({});
    loc::Localize::localeParam().setParam("en", 10);
    static PermissionRegistration l('l', "Hear audio from the desktop", "fdv", "AudioEnable");
    static PermissionRegistration h('h', "Chat with other users", "fd", "EnableChat");
    static PermissionRegistration t('t', "Transfer files in either direction", "fd", "ShareFiles");
    static PermissionRegistration r('r', "Print to a local printer", "fd", "EnableRemotePrinting");
    static PermissionRegistration w('w', "Record the session", "fd", "SessionRecordEnable");
    static PermissionRegistration x('x', "Allow users to annotate", "fd", "EnableAnnotation");
    return true;
  }();
  return done;
}

}  // namespace kqauth::test
