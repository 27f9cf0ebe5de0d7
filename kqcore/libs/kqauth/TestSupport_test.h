// Test set-up shared by the authentication and protocol tests: English texts
// and the permission letters that the feature libraries register in a
// complete server.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/Permissions.h"

namespace kqauth::test {

inline bool useEnglishAndAllLetters() {
  static const bool done = [] {
    loc::Localize::instance().init({});
    loc::Localize::localeParam().setParam("en", 10);
    // A server built earlier in this process may own some of them already.
    static std::vector<std::unique_ptr<PermissionRegistration>> letters;
    auto add = [](char letter, const char* description, const char* groups, const char* param) {
      if (!lookupPermissionDefn(letter))
        letters.push_back(
            std::make_unique<PermissionRegistration>(letter, description, groups, param));
    };
    add('l', "Hear audio from the desktop", "fdv", "AudioEnable");
    add('h', "Chat with other users", "fd", "EnableChat");
    add('t', "Transfer files in either direction", "fd", "ShareFiles");
    add('r', "Print to a local printer", "fd", "EnableRemotePrinting");
    add('w', "Record the session", "fd", "SessionRecordEnable");
    add('x', "Allow users to annotate", "fd", "EnableAnnotation");
    return true;
  }();
  return done;
}

}  // namespace kqauth::test
