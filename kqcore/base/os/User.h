// Account and group look-ups through the reentrant system calls, each record
// keeping the strings in a buffer of its own (so any thread may use them).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <vector>

#include "kqcore/base/plat/String.h"

namespace os {

struct UserInfo {
  struct passwd pw {};
  std::vector<char> buf;
  bool found = false;
};

struct GroupInfo {
  struct group gr {};
  std::vector<char> buf;
  bool found = false;
};

// By name (getpwnam_r) or by uid (getpwuid_r). Throws plat::SystemException
// "getpwnam(<name>)" / "getpwuid(<uid>)" followed by ": account not found"
// (errno 0), ": null name" (errno 22) or the system error.
void lookupUser(UserInfo& out, bool byName, const char* name, uid_t uid);
inline void lookupUser(UserInfo& out, uid_t uid) {
  lookupUser(out, false, nullptr, uid);
}
// The account name of `uid`, or `def` when it has none.
const char* getUserNameOr(UserInfo& record, uid_t uid, const char* def);
// The effective user's account name; a missing account throws with
// mustExist, else gives "".
plat::String getUserName(bool mustExist);

// By name when `name` is not null, else by gid. Throws plat::SystemException
// "getgrnam" / "getgrgid" with the call's error (0: no such group).
void lookupGroup(GroupInfo& out, const char* name, gid_t gid);
// By name, else by the whole text as a decimal gid (then *numeric is set).
// False when neither finds a group.
bool lookupGroupNameOrId(GroupInfo& out, const char* text, bool* numeric);
// The user's primary gid is the group's, or the group lists the user's name.
bool isGroupMember(const GroupInfo& group, const UserInfo& user);

// A user's supplementary groups, loaded on first need.
class UserGroups {
 public:
  explicit UserGroups(const UserInfo* user) : user_(user) {}

  // isGroupMember, then the supplementary list.
  bool contains(const GroupInfo& group);
  // Throws plat::Exception "getgrouplist(%s) failed".
  void load();
  const std::vector<gid_t>& groups() const { return groups_; }

 private:
  const UserInfo* user_;
  std::vector<gid_t> groups_;
  bool loaded_ = false;
};

}  // namespace os
