/*
 * Gives up root for a given user and replaces the process with another program. runIfAsked()
 * expects kOption, a decimal user id, an absolute program path and that program's arguments; it
 * checks them, looks up the user, calls becomeUser() and execs. It returns false only when the
 * option is absent; otherwise it ends in the new program or an exception.
 */
#include "kqcore/base/os/SetuidHelper.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NumParse.h"

namespace os {

void SetuidHelper::becomeUser(const UserInfo& user) {
  uid_t uid = user.pw.pw_uid;
  gid_t gid = user.pw.pw_gid;
  const char* name = user.pw.pw_name;
  // The order matters: setting the groups and the gid needs root, which setuid() gives away, so
  // the user id comes last.
  if (initgroups(name, gid) != 0) throw plat::SystemExceptionFmt("initgroups(%s)", errno, name);
  if (setgid(gid) != 0) throw plat::SystemExceptionFmt("setgid(%u)", errno, unsigned(gid));
  if (setuid(uid) != 0) throw plat::SystemExceptionFmt("setuid(%u)", errno, unsigned(uid));
  if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid)
    throw plat::Exception(0, "The ids of %s did not take", name);
  // For good: a process that can still become root has dropped nothing.
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0))
    throw plat::Exception(0, "Still able to become root after switching to %s", name);
}

bool SetuidHelper::runIfAsked(char** argv) {
  if (!argv[0] || !argv[1] || std::strcmp(argv[1], kOption) != 0) return false;
  const char* uidText = argv[2];
  const char* program = uidText ? argv[3] : nullptr;
  unsigned uid = 0;
  const char* cursor = uidText;
  bool decimal = uidText && *uidText >= '0' && *uidText <= '9' &&
                 plat::strToUInt(uid, &cursor, 10) && !*cursor;
  // User id 0 is refused, since the purpose is to leave root.
  if (!decimal || uid == 0)
    throw plat::Exception(0, "%s: bad user id '%s'", kOption, uidText ? uidText : "<none>");
  if (!program || program[0] != '/')
    throw plat::Exception(0, "%s: no absolute program path after the user id", kOption);
  if (getuid() != 0 || geteuid() != 0)
    throw plat::Exception(0, "%s: only root may start a program as another user", kOption);
  UserInfo user;
  lookupUser(user, uid_t(uid));
  becomeUser(user);
  // argv + 3 starts at the program path, which thus becomes the new program's argv[0].
  execv(program, argv + 3);
  throw plat::SystemExceptionFmt("execv(%s)", errno, program);
}

}  // namespace os
