/*
 * Maps a login name to a built-in account, checks the password against that account's stored value
 * and opens a session with its permissions and role.
 */
#include "kqcore/libs/svr/UserPasswdVerifierTvqAuth.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"

namespace svr {

namespace {
plat::LogSrc vlog("UserPasswdVerifierTvqAuth");
}

UserPasswdVerifierTvqAuth& UserPasswdVerifierTvqAuth::instance() {
  static UserPasswdVerifierTvqAuth v(true);
  return v;
}

bool UserPasswdVerifierTvqAuth::needsUserName(kqauth::SConn*) {
  // Only the admin, view-only and input-only passwords count here; with just the plain password
  // set, no name is asked for.
  return multiUser && (tvqAuthPasswordIsSet(adminPasswordParam()) ||
                       tvqAuthPasswordIsSet(viewOnlyPasswordParam()) ||
                       tvqAuthPasswordIsSet(inputOnlyPasswordParam()));
}

std::unique_ptr<kqauth::SSession> UserPasswdVerifierTvqAuth::verify(kqauth::SConn*,
                                                                    const char* user,
                                                                    const char* passwd) {
  const TvqAuthUser* account = tvqAuthUserEntry(this, user);
  if (!account) {
    vlog.info("Unknown user: %s", user);
    return nullptr;
  }
  // The parameter is read at each login, so a changed password applies from the next attempt on.
  plat::MBuf<unsigned char> stored = storedPassword(account->param());
  if (!tvqAuthCheckPassword(passwd, stored.length(), stored.data(), user)) return nullptr;
  auto s = std::make_unique<kqauth::SSessionWithPerms>(user, getName(),
                                                       kqauth::Permissions(account->permissions));
  s->setRole(account->role);
  return s;
}

}  // namespace svr
