/*
 * Tests the account and group look-ups against the account running them, so nothing beyond that
 * account and its groups is assumed to exist. A record found by uid supplies the name that is then
 * looked up the other way, and both answers must agree. Failures are checked for their exact text
 * and errno.
 */
#include "kqcore/base/os/User.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "kqcore/base/plat/Exception.h"

namespace os {
namespace {

// No system gives an account to this uid.
constexpr uid_t kNoSuchUid = 4000000;

TEST(LookupUserTest, FindsOwnAccount) {
  UserInfo u;
  lookupUser(u, getuid());
  ASSERT_TRUE(u.found);
  EXPECT_EQ(u.pw.pw_uid, getuid());
  std::string name = u.pw.pw_name;

  UserInfo byName;
  // The uid argument 0 must be ignored when searching by name, or root's record would come back.
  lookupUser(byName, true, name.c_str(), 0);
  EXPECT_EQ(byName.pw.pw_uid, getuid());
  EXPECT_STREQ(byName.pw.pw_dir, u.pw.pw_dir);
  // getUserName goes by the effective uid, so the names are comparable only when it equals the
  // real one.
  if (geteuid() == getuid()) {
    EXPECT_EQ(std::string(getUserName(true).c_str()), name);
  }
}

TEST(LookupUserTest, FailuresNameTheCall) {
  struct Case {
    bool byName;
    const char* name;
    uid_t uid;
    const char* text;
    int err;
  } cases[] = {
      {false, nullptr, kNoSuchUid, "getpwuid(4000000): account not found", 0},
      {true, "no-such-user-h9", 0, "getpwnam(no-such-user-h9): account not found", 0},
      {true, nullptr, 0, "getpwnam(<null>): null name", 22},
  };
  for (const Case& c : cases) {
    UserInfo u;
    try {
      lookupUser(u, c.byName, c.name, c.uid);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const plat::SystemException& e) {
      EXPECT_STREQ(e.str(), c.text);
      EXPECT_EQ(e.getErrno(), c.err);
      // The exception type carries the errno too: 22 gives "System-22".
      EXPECT_EQ(std::string(e.type()), "System-" + std::to_string(c.err));
    }
    EXPECT_FALSE(u.found);
  }
  UserInfo u;
  EXPECT_STREQ(getUserNameOr(u, kNoSuchUid, "<euid-4000000>"), "<euid-4000000>");
}

TEST(GroupTest, ByNameOrNumberAndMembership) {
  GroupInfo own;
  lookupGroup(own, nullptr, getgid());
  ASSERT_TRUE(own.found);
  std::string name = own.gr.gr_name;

  GroupInfo g;
  bool numeric = true;
  ASSERT_TRUE(lookupGroupNameOrId(g, name.c_str(), &numeric));
  EXPECT_FALSE(numeric);
  EXPECT_EQ(g.gr.gr_gid, getgid());

  std::string number = std::to_string(getgid());
  // A group whose name is its own number would be found by name, leaving numeric false.
  if (number != name) {
    ASSERT_TRUE(lookupGroupNameOrId(g, number.c_str(), &numeric));
    EXPECT_TRUE(numeric);
    EXPECT_EQ(g.gr.gr_gid, getgid());
  }
  // One trailing letter, as in "1000x", rules out the gid reading, and numeric must drop back from
  // true to false.
  EXPECT_FALSE(lookupGroupNameOrId(g, (number + "x").c_str(), &numeric));
  EXPECT_FALSE(numeric);
  EXPECT_THROW(lookupGroup(g, "no-such-group-h9", 0), plat::SystemException);

  UserInfo u;
  lookupUser(u, false, nullptr, getuid());
  EXPECT_EQ(isGroupMember(own, u), u.pw.pw_gid == getgid());
  UserGroups groups(&u);
  GroupInfo primary;
  lookupGroup(primary, nullptr, u.pw.pw_gid);
  EXPECT_TRUE(groups.contains(primary));
  // contains() can succeed on the primary gid without loading the list, so the list is loaded
  // explicitly before it is inspected.
  groups.load();
  const std::vector<gid_t>& list = groups.groups();
  EXPECT_NE(std::find(list.begin(), list.end(), u.pw.pw_gid), list.end());
}

}  // namespace
}  // namespace os
