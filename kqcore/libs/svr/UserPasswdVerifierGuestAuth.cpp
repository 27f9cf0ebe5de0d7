/*
 * Checks a guest login in a fixed order: the name, then the password if one is set, then the
 * permissions. A failure at any of these steps gives a null session.
 */
#include "kqcore/libs/svr/UserPasswdVerifierGuestAuth.h"

#include <strings.h>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"

namespace svr {

namespace {

plat::LogSrc vlog("UserPasswdVerifierGuestAuth");

// Every registered letter but "q": restricting to it unsets "q" alone.
kqauth::Permissions allButQuerySkip() {
  plat::String letters("");
  // Letters that stand for a group are left out too, since a group could bring "q" back through
  // its members.
  for (const kqauth::PermissionDefn& d : kqauth::permissionDefns())
    if (d.letter != 'q' && kqauth::permissionGroupMembers(d.letter).empty())
      letters = plat::String::format("%s%c", letters.c_str(), d.letter);
  return kqauth::Permissions(letters.c_str());
}

}  // namespace

UserPasswdVerifierGuestAuth& UserPasswdVerifierGuestAuth::instance() {
  static UserPasswdVerifierGuestAuth v;
  return v;
}

bool UserPasswdVerifierGuestAuth::needsPassword(kqauth::SConn*) {
  return tvqAuthPasswordIsSet(guestPasswordParam());
}

std::unique_ptr<kqauth::SSession> UserPasswdVerifierGuestAuth::verify(kqauth::SConn*,
                                                                      const char* user,
                                                                      const char* passwd) {
  plat::String guest = guestUserNameParam().getValue();
  // A missing name matches only a missing value.
  bool named = user && !guest.isNull();
  // With both names present they must match ignoring case. Otherwise both must be missing, so a
  // null user is refused once a guest name is configured.
  if (named ? strcasecmp(user, guest.c_str()) != 0 : (user || !guest.isNull())) return nullptr;
  plat::MBuf<unsigned char> stored = storedPassword(guestPasswordParam());
  // The test and the check below share one copy, so a parameter change in between cannot split
  // them.
  bool protectedByPassword = tvqAuthPasswordIsSet(stored.length(), stored.data());
  if (protectedByPassword && !tvqAuthCheckPassword(passwd, stored.length(), stored.data(), user))
    return nullptr;
  kqauth::Permissions perms;
  // An exception here refuses the login instead of starting a session with incomplete permissions.
  try {
    perms = getGuestPermissions();
    if (!protectedByPassword) perms.restrictTo(allButQuerySkip());
  } catch (plat::Exception& e) {
    vlog.error("%s", e.str());
    return nullptr;
  }
  auto s = std::make_unique<kqauth::SSessionWithPerms>(user, getName(), perms);
  s->setRole("Guest");
  s->setAlwaysQuery(true);
  return s;
}

}  // namespace svr
