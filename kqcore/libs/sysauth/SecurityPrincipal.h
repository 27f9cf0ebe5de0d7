// The principal list: entries naming a user, a group ("%" first), every
// user ("*") or the account the server runs as (the empty name), each with
// a permission string, e.g. "*:d,%admin:f". The list in force is one
// process-wide text; getUserPermissions adds up the entries matching a user.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/kqauth/Permissions.h"

namespace sysauth {

class NameLookup;

class SecurityPrincipal {
 public:
  // A null name is a programming error.
  SecurityPrincipal(const char* id, const kqauth::Permissions& permissions, bool isGroup,
                    const char* displayName);
  // One entry's text: ["%"]name[":"permissions]. A bad permission string
  // throws kqauth::Permissions::ParseException.
  static std::unique_ptr<SecurityPrincipal> parse(const char* text);

  plat::String getDisplayName() const;
  void toString(plat::DString& out) const;

  plat::String id;
  plat::String displayName;
  kqauth::Permissions permissions;
  bool isGroup;
};

class SecurityPrincipalList {
 public:
  // Replaces the contents; empty pieces are skipped.
  void parse(const char* text);
  plat::String toString() const;
  // Users before groups, each kind by display name ignoring case; an equal
  // one goes after those already there. Returns its index.
  int insert(std::unique_ptr<SecurityPrincipal> principal);
  SecurityPrincipal& at(int index);
  void remove(int index);
  // The first entry of that kind and name, or -1.
  int find(const char* name, bool isGroup) const;
  int size() const noexcept { return int(principals.size()); }

  std::vector<std::unique_ptr<SecurityPrincipal>> principals;
};

// The principal text in force.
const plat::String& principalText();
void setPrincipalText(const char* text);

// Standard choices: 0 the current user, 1 administrators, 2 all users,
// 3 custom.
plat::String stdPrincName(int kind);
// "%s:%s" per name of the kind, joined by ","; another kind throws
// plat::Exception "Invalid StdPrinc setting".
plat::String stdPrincPermissions(int kind, const char* permissions);
int stdPrincKind(const char* listText, const char* permissions);

// The permissions of every entry of the principal text matching the user.
// Without a look-up one is created for the user (which may throw).
kqauth::Permissions getUserPermissions(const char* user, NameLookup* lookup);

}  // namespace sysauth
