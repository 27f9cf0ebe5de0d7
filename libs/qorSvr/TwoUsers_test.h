// A server configuration with two users: the standard user "user" (the
// classic password, rights "d") and the view-only user "viewonly" (rights
// "v"), and reference viewer programs that log in as either over 5.0.
#pragma once

#include <string>
#include <vector>

#include "kqcore/libs/svr/TvqAuthUtil.h"
#include "libs/qorSvr/ServeTestSupport_test.h"

namespace qorSvr {

class TwoUsers {
 public:
  static constexpr const char* kViewOnlyPassword = "v1ew-0nly.pass";

  std::vector<std::string> args() const { return config_.args(); }

  // The viewer program with `options` before the server's address; its
  // password comes through the environment.
  static void startViewer(RunProgram& viewer, int port, bool standard,
                          const std::vector<std::string>& options) {
    const char* var = "KQ_VIEWER_PASSWORD";
    viewer.env = {{var, standard ? kConfigPassword : kViewOnlyPassword}};
    std::vector<std::string> args = {
        "-proto",       "5.0", "-suite",   "RA4_128", "-user", standard ? "user" : "viewonly",
        "-passwordenv", var,   "-timeout", "600000"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("127.0.0.1:" + std::to_string(port));
    viewer.start(REFVIEWER_PATH, args);
  }

 private:
  PasswordConfig config_{
      {"Encryption=RA4_128",
       "ViewOnlyPassword=" +
           std::string(svr::convertStoredPassword(kViewOnlyPassword, true).c_str())}};
};

}  // namespace qorSvr
