// Test helper: a 5.0 viewer (RA4, the suite 0x0202) logging in with the
// given user, password and, for method 2, scripted answers, then taking the
// desktop: "ok" past ServerInit with a full picture, or what ended it.
#pragma once

#include <memory>
#include <string>

#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/v5client/Session.h"

namespace qorSvr {

inline std::string v5Logon(
    int fd, const std::string& user, const std::string& password,
    std::shared_ptr<refviewer::InteractiveTextClient> interactive = nullptr) {
  if (fd < 0) return "no connection";
  v5client::ClientOptions options;
  options.suites = {0x0202};
  options.viewerKey = sharedViewerKey();
  options.userName = user;
  options.password = password;
  options.interactive = std::move(interactive);
  return v5Desktop(fd, options);
}

}  // namespace qorSvr
