/*
 * Turns the comma-separated principal text into a sorted list and back, and works out a user's
 * permissions from it. The text in force is a single static string that setPrincipalText replaces;
 * getUserPermissions parses it anew on each call, so a change applies from the next call. The
 * standard choices are ready-made texts, and stdPrincKind recognises one by building each in turn
 * and comparing.
 */
#include "kqcore/libs/sysauth/SecurityPrincipal.h"

#include <strings.h>

#include <cstring>

#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/sysauth/NameLookup.h"
#include "kqcore/libs/sysauth/SysauthMessages.h"

namespace sysauth {

namespace {

plat::LogSrc permsLog("getUserPermissions");

// Created on first use and never deleted, so it is usable from other static initialisers and
// during exit.
plat::String& text() {
  static auto* t = new plat::String;
  return *t;
}

bool sortsBefore(const SecurityPrincipal& a, const SecurityPrincipal& b) {
  if (a.isGroup != b.isGroup) return !a.isGroup;
  return strcasecmp(a.getDisplayName().c_str(), b.getDisplayName().c_str()) < 0;
}

}  // namespace

SecurityPrincipal::SecurityPrincipal(const char* name, const kqauth::Permissions& perms, bool group,
                                     const char* display)
    : id(name), displayName(display), permissions(perms), isGroup(group) {
  PLAT_ASSERT(id);
  // Only a user entry gets the all-users label; a group written "%*" keeps its own name.
  if (!isGroup && std::strcmp(name, "*") == 0)
    displayName = plat::String(sysauthText("sysauth_securityprincipal_all_users"));
}

std::unique_ptr<SecurityPrincipal> SecurityPrincipal::parse(const char* entry) {
  bool group = entry[0] == '%';
  if (group) entry++;
  // "%admin:f" becomes the group "admin" with "f", and ":f" the empty name with "f". Only the
  // first colon splits, so a later one reaches the permission parser.
  const char* colon = std::strchr(entry, ':');
  plat::String name = colon ? plat::strDup(entry, int(colon - entry)) : plat::String(entry);
  kqauth::Permissions perms;
  if (colon) perms.parse(colon + 1);
  return std::make_unique<SecurityPrincipal>(name.c_str(), perms, group, nullptr);
}

plat::String SecurityPrincipal::getDisplayName() const {
  return displayName.empty() ? id : displayName;
}

void SecurityPrincipal::toString(plat::DString& out) const {
  if (isGroup) out.append("%");
  out.append(id.c_str());
  out.append(":");
  out.append(permissions.toString());
}

void SecurityPrincipalList::parse(const char* listText) {
  // The old contents go first. If a piece has a bad permission string, the exception leaves the
  // list holding just the pieces before it.
  principals.clear();
  const char* p = listText ? listText : "";
  while (true) {
    const char* comma = std::strchr(p, ',');
    plat::String piece = comma ? plat::strDup(p, int(comma - p)) : plat::String(p);
    if (!piece.empty()) insert(SecurityPrincipal::parse(piece.c_str()));
    if (!comma) break;
    p = comma + 1;
  }
}

plat::String SecurityPrincipalList::toString() const {
  plat::DString out;
  for (size_t i = 0; i < principals.size(); i++) {
    if (i) out.append(",");
    principals[i]->toString(out);
  }
  return plat::String(out.c_str());
}

int SecurityPrincipalList::insert(std::unique_ptr<SecurityPrincipal> principal) {
  // Stops at the first entry that the new one sorts before: "daemon" put into "bin", "%admin" gets
  // index 1.
  size_t at = 0;
  while (at < principals.size() && !sortsBefore(*principal, *principals[at])) at++;
  principals.insert(principals.begin() + long(at), std::move(principal));
  return int(at);
}

SecurityPrincipal& SecurityPrincipalList::at(int index) {
  PLAT_ASSERT(index >= 0 && index < (int)principals.size());
  return *principals[size_t(index)];
}

void SecurityPrincipalList::remove(int index) {
  PLAT_ASSERT(index >= 0 && index < (int)principals.size());
  principals.erase(principals.begin() + index);
}

int SecurityPrincipalList::find(const char* name, bool isGroup) const {
  for (size_t i = 0; i < principals.size(); i++)
    if (principals[i]->isGroup == isGroup && principals[i]->id == name) return int(i);
  return -1;
}

const plat::String& principalText() {
  return text();
}

void setPrincipalText(const char* t) {
  text() = plat::String(t);
}

plat::String stdPrincName(int kind) {
  // Indexed by kind, so the order must match the cases in stdPrincPermissions.
  static const char* const keys[] = {"sysauth_stdprinc_current_user", "sysauth_stdprinc_admins",
                                     "sysauth_stdprinc_all_users"};
  return plat::String(sysauthText(kind >= 0 && kind <= 2 ? keys[kind] : "sysauth_stdprinc_custom"));
}

plat::String stdPrincPermissions(int kind, const char* permissions) {
  std::vector<plat::String> names;
  if (kind == 0) {
    names.push_back(os::getUserName(false));
  } else if (kind == 1) {
    // The empty name at the end stands for the account the server runs as. With "f" the text is
    // "%admin:f,%sudo:f,%wheel:f,:f".
    for (const char* n : {"%admin", "%sudo", "%wheel", ""}) names.emplace_back(n);
  } else if (kind == 2) {
    names.emplace_back("*");
  } else {
    throw plat::Exception("Invalid StdPrinc setting");
  }
  plat::DString out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i) out.append(",");
    out.append(names[i].c_str());
    out.append(":");
    out.append(permissions ? permissions : "");
  }
  return plat::String(out.c_str());
}

int stdPrincKind(const char* listText, const char* permissions) {
  // Whole texts are compared, so the same entries in another order count as custom.
  for (int kind = 0; kind <= 2; kind++)
    if (stdPrincPermissions(kind, permissions) == (listText ? listText : "")) return kind;
  return 3;
}

kqauth::Permissions getUserPermissions(const char* user, NameLookup* lookup) {
  SecurityPrincipalList list;
  list.parse(principalText().c_str());
  std::unique_ptr<NameLookup> own;
  // A look-up passed in stays the caller's; one created here lives in `own` until the return.
  if (!lookup) {
    own = createNameLookup(user);
    lookup = own.get();
  }
  kqauth::Permissions result;
  for (const auto& p : list.principals) {
    bool match;
    // The group test comes first, so "%*" asks for a group named "*" and does not match everyone.
    // "*" and the empty name are handled before isUser because they are markers, not account
    // names.
    if (p->isGroup)
      match = lookup->isMemberOfGroup(p->id.c_str());
    else if (p->id == "*")
      match = true;
    else if (p->id.empty())
      match = lookup->isProcessUser();
    else
      match = lookup->isUser(p->id.c_str());
    if (!match) continue;
    // The loop goes on after a match: with "*:d,%admin:f" a member of admin gets "d" and then "f"
    // as well.
    result.add(p->permissions);
    permsLog.debug("  Matched %s \"%s\" with permissions [%s] => [%s]",
                   p->isGroup ? "group" : "user", p->id.c_str(), p->permissions.toString(),
                   result.toString());
  }
  permsLog.info("Permissions for %s are [%s]", user ? user : "", result.toString());
  return result;
}

}  // namespace sysauth
