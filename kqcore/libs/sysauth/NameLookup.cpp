/*
 * Resolves an authenticated user's name to a system account and answers whether other names and
 * groups refer to it. The account-based classes fill account_ first and then call init, which
 * derives the process-user flag and the group set from it. Later questions look up the given name
 * or group and compare it with that account; a look-up that fails there counts as no match.
 */
#include "kqcore/libs/sysauth/NameLookup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/sysauth/SysauthMessages.h"

namespace sysauth {

namespace {

plat::LogSrc basicLog("NameLookupBasic");
plat::LogSrc unixLog("NameLookupUnix");
plat::LogSrc mangledLog("NameLookupMangled");

// Calling the getter during static initialisation makes the parameter exist from start-up, not
// just from the first look-up.
[[maybe_unused]] plat::BoolParameter& registeredParam = basicNameSearchParam();

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

plat::BoolParameter& basicNameSearchParam() {
  static auto* p = new plat::BoolParameter(
      "BasicNameSearch", plat::LocDesc("sysauth_param_session_basicnamesearch"), false, true);
  return *p;
}

NameLookupBasic::NameLookupBasic(const char* user) : user_(user) {
  basicLog.debug("Initialising for %s", user_.c_str());
}

bool NameLookupBasic::isUser(const char* name) {
  if (!name || user_.isNull()) return false;
  if (std::strcmp(name, user_.get()) == 0) return true;
  const char* at = std::strchr(user_.get(), '@');
  return at && std::string(user_.get(), at) == name;
}

NameLookupUnix::NameLookupUnix(const char* user) {
  unixLog.debug("Initialising for %s", user ? user : "");
  os::lookupUser(account_, true, user, 0);
  init();
}

void NameLookupUnix::init() {
  processUser_ = account_.pw.pw_uid == getuid();
  groups_ = std::make_unique<os::UserGroups>(&account_);
}

bool NameLookupUnix::isMemberOfGroup(const char* group) {
  os::GroupInfo info;
  try {
    os::lookupGroup(info, group, 0);
  } catch (const plat::Exception&) {
    info.found = false;
  }
  if (!info.found) {
    unixLog.debug("Failed to find group %s", group ? group : "");
    return false;
  }
  try {
    return groups_->contains(info);
  } catch (const plat::Exception&) {
    // A failing group set is not taken as a no: membership is asked again directly from the group
    // and the account.
    return os::isGroupMember(info, account_);
  }
}

bool NameLookupUnix::isUser(const char* name) {
  os::UserInfo other;
  try {
    os::lookupUser(other, true, name, 0);
  } catch (const plat::Exception&) {
    other.found = false;
  }
  // Digits are tried as a user id only after no account with that name was found, so an account
  // really named "1000" wins over uid 1000.
  if (!other.found && name && allDigits(name)) {
    errno = 0;
    char* end = nullptr;
    unsigned long uid = std::strtoul(name, &end, 10);
    // Without the limit the cast to a 32-bit uid_t would wrap: 4294967296 would become 0, the id
    // of root. errno covers numbers too long for strtoul.
    if (errno == 0 && uid <= 0xffffffffUL) {
      try {
        os::lookupUser(other, uid_t(uid));
      } catch (const plat::Exception&) {
        other.found = false;
      }
    }
  }
  if (other.found && other.pw.pw_uid == account_.pw.pw_uid) return true;
  unixLog.debug("Failed to resolve user %s", name ? name : "");
  return false;
}

NameLookupMangled::NameLookupMangled(const char* user) {
  const char* u = user ? user : "";
  mangledLog.debug("Initialising for %s", u);
  try {
    os::lookupUser(account_, true, user, 0);
  } catch (const plat::Exception& first) {
    std::string name = u;
    std::vector<std::string> tries;
    if (size_t at = name.find('@'); at != std::string::npos) {
      std::string userPart = name.substr(0, at), domain = name.substr(at + 1);
      tries.push_back(domain + "\\" + userPart);
      if (size_t dot = domain.find('.'); dot != std::string::npos)
        tries.push_back(domain.substr(0, dot) + "\\" + userPart);
      tries.push_back(userPart);
    } else if (size_t bs = name.find('\\'); bs != std::string::npos) {
      tries.push_back(name.substr(bs + 1));
    }
    bool found = false;
    for (const std::string& t : tries) {
      try {
        os::lookupUser(account_, true, t.c_str(), 0);
        found = true;
        break;
      } catch (const plat::Exception&) {
      }
    }
    if (!found) {
      mangledLog.debug("Lookup failed.");
      // The inner handlers have ended by now, so this rethrows the exception of the look-up with
      // the name as given.
      throw;
    }
    mangledLog.debug("Looked up '%s' as '%s'", u, account_.pw.pw_name);
  }
  init();
}

std::unique_ptr<NameLookup> createNameLookup(const char* user) {
  if (!basicNameSearchParam()) return std::make_unique<NameLookupUnix>(user);
  try {
    return std::make_unique<NameLookupMangled>(user);
  } catch (const plat::Exception&) {
    return std::make_unique<NameLookupBasic>(user);
  }
}

}  // namespace sysauth
