/*
 * Looks up accounts and groups in the system databases and decides whether a user belongs to a
 * group. The records filled by lookupUser and lookupGroup point into their own buf, so their
 * strings last until the record is destroyed or used for another look-up. Both throw on a miss,
 * which the wrappers around them can turn into a default, an empty string or false. UserGroups
 * adds the user's full group list, loaded on the first question that isGroupMember cannot settle.
 */
#include "kqcore/base/os/User.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NumParse.h"

namespace os {

namespace {

constexpr size_t kFirstBufSize = 1024;

// A failed look-up whose text is not followed by a system error text.
class LookupFailed : public plat::SystemException {
 public:
  LookupFailed(const char* text, int err) {
    setText(text);
    err_ = err;
    setTypef("System-%d", err);
  }
};

// Calls `call(buf, size)` (an *_r function's result) with a buffer that
// doubles on ERANGE.
template <typename Call>
int withGrowingBuffer(std::vector<char>& buf, Call call) {
  buf.assign(kFirstBufSize, '\0');
  for (;;) {
    int r = call(buf.data(), buf.size());
    if (r != ERANGE) return r;
    buf.assign(buf.size() * 2, '\0');
  }
}

}  // namespace

void lookupUser(UserInfo& out, bool byName, const char* name, uid_t uid) {
  out.found = false;
  char what[128];
  if (byName)
    snprintf(what, sizeof what, "getpwnam(%s)", name ? name : "<null>");
  else
    snprintf(what, sizeof what, "getpwuid(%u)", unsigned(uid));
  if (byName && !name) throw LookupFailed(plat::String::format("%s: null name", what), EINVAL);
  struct passwd* result = nullptr;
  int r = withGrowingBuffer(out.buf, [&](char* buf, size_t size) {
    return byName ? getpwnam_r(name, &out.pw, buf, size, &result)
                  : getpwuid_r(uid, &out.pw, buf, size, &result);
  });
  if (result) {
    out.found = true;
    return;
  }
  // The *_r functions return 0 with a null result when there is no such entry, so a miss is told
  // apart from a failed search by r alone.
  if (r == 0) throw LookupFailed(plat::String::format("%s: account not found", what), 0);
  throw plat::SystemException(what, r);
}

const char* getUserNameOr(UserInfo& record, uid_t uid, const char* def) {
  try {
    lookupUser(record, false, nullptr, uid);
    // The returned name points into record.buf, so the caller must keep record while using it.
    return record.pw.pw_name;
  } catch (const plat::Exception&) {
    return def;
  }
}

plat::String getUserName(bool mustExist) {
  UserInfo u;
  try {
    lookupUser(u, false, nullptr, geteuid());
  } catch (const plat::Exception&) {
    if (mustExist) throw;
    return plat::String("");
  }
  return plat::String(u.pw.pw_name);
}

void lookupGroup(GroupInfo& out, const char* name, gid_t gid) {
  out.found = false;
  struct group* result = nullptr;
  int r = withGrowingBuffer(out.buf, [&](char* buf, size_t size) {
    return name ? getgrnam_r(name, &out.gr, buf, size, &result)
                : getgrgid_r(gid, &out.gr, buf, size, &result);
  });
  if (result) {
    out.found = true;
    return;
  }
  const char* what = name ? "getgrnam" : "getgrgid";
  if (r == 0) throw LookupFailed(what, 0);
  throw plat::SystemException(what, r);
}

bool lookupGroupNameOrId(GroupInfo& out, const char* text, bool* numeric) {
  if (numeric) *numeric = false;
  try {
    // A null name would make lookupGroup search by gid 0, so null text becomes an empty name.
    lookupGroup(out, text ? text : "", 0);
    return true;
  } catch (const plat::Exception&) {
  }
  unsigned gid;
  const char* cursor = text;
  // The name was tried first, so a group named 100 wins over gid 100. The whole text must be a
  // number: 100x stops at the x and gives false.
  if (!text || !plat::strToUInt(gid, &cursor, 10) || *cursor) return false;
  try {
    lookupGroup(out, nullptr, gid_t(gid));
  } catch (const plat::Exception&) {
    return false;
  }
  if (numeric) *numeric = true;
  return true;
}

bool isGroupMember(const GroupInfo& group, const UserInfo& user) {
  if (!group.found || !user.found) return false;
  // The primary group is compared separately because gr_mem commonly omits users who have it as
  // their primary group.
  if (user.pw.pw_gid == group.gr.gr_gid) return true;
  for (char** m = group.gr.gr_mem; m && *m; m++)
    if (plat::strCompare(*m, user.pw.pw_name) == 0) return true;
  return false;
}

bool UserGroups::contains(const GroupInfo& group) {
  if (isGroupMember(group, *user_)) return true;
  if (!group.found) return false;
  if (!loaded_) load();
  return std::find(groups_.begin(), groups_.end(), group.gr.gr_gid) != groups_.end();
}

void UserGroups::load() {
  if (groups_.empty()) groups_.resize(16);
  for (int attempt = 0; attempt < 3; attempt++) {
    int n = int(groups_.size());
    // With too little room getgrouplist returns -1 and puts the needed count in n. For a user in
    // 40 groups the first try with 16 entries fails, the vector grows to 40 and the second try
    // succeeds; after a success the resize trims it to the real count.
    int r = getgrouplist(user_->pw.pw_name, user_->pw.pw_gid, groups_.data(), &n);
    groups_.resize(size_t(n));
    if (r >= 0) {
      loaded_ = true;
      return;
    }
  }
  throw plat::ExceptionFmt("getgrouplist(%s) failed", user_->pw.pw_name);
}

}  // namespace os
