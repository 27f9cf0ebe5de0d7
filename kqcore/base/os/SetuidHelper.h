// The child side of LaunchParams::setuidUid. A root launcher starts the
// helper (a program that calls runIfAsked first thing) as
//   HELPER -setuidhelper UID PROGRAM [ARGS...]
// and the helper becomes that account for good and executes the rest of the
// argument vector.
#pragma once

#include "kqcore/base/os/User.h"

namespace os {

class SetuidHelper {
 public:
  static constexpr const char* kOption = "-setuidhelper";

  SetuidHelper() = delete;

  // Takes on the account's groups (initgroups), then its gid, then its uid,
  // and checks that root cannot be regained. Throws plat::Exception with the
  // step that failed; the process may then hold part of the change only.
  static void becomeUser(const UserInfo& user);
  // False when argv[1] is not kOption. Otherwise, running as root (real and
  // effective), becomes the account of argv[2] (a decimal uid other than 0)
  // and executes argv[3] (an absolute path) with argv[3...]; returns only by
  // throwing plat::Exception with the reason.
  static bool runIfAsked(char** argv);
};

}  // namespace os
