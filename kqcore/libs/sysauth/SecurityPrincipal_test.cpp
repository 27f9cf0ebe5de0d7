/*
 * Checks how access lists of the form "name:permissions" are parsed, ordered and evaluated for one
 * user. The evaluation tests put a list into shared state with setPrincipalText, then ask
 * getUserPermissions through a fake lookup, so no real accounts are needed. The fixture fixes the
 * language and permission letters first and empties the shared list afterwards, which keeps one
 * test's entries out of the next.
 */
#include "kqcore/libs/sysauth/SecurityPrincipal.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/sysauth/NameLookup.h"

namespace sysauth {
namespace {

class PrincipalTest : public ::testing::Test {
 protected:
  PrincipalTest() { kqauth::test::useEnglishAndAllLetters(); }
  ~PrincipalTest() override { setPrincipalText(""); }
};

// A user known only by name; groups and the server's own account as given.
class FixedLookup : public NameLookup {
 public:
  FixedLookup(const char* name, std::vector<std::string> groups, bool processUser)
      : name_(name), groups_(std::move(groups)), process_(processUser) {}
  bool isMemberOfGroup(const char* g) override {
    for (const std::string& x : groups_)
      if (x == g) return true;
    return false;
  }
  bool isUser(const char* n) override { return name_ == n; }
  bool isProcessUser() override { return process_; }

 private:
  std::string name_;
  std::vector<std::string> groups_;
  bool process_;
};

// The expected order is "*" first, then users, then "%" groups, sorted by name within each kind.
// Empty entries vanish, and "carol" without permissions comes back as "carol:".
TEST_F(PrincipalTest, ListTextOrderAndLookups) {
  const struct {
    const char* text;
    const char* ordered;
  } cases[] = {
      {"alice:v,,%staff:d", "alice:v,%staff:d"},
      {"%b:d,a:v,%A:f", "a:v,%A:f,%b:d"},
      {"carol", "carol:"},
      {"%x:v,*:d,zed:f,", "*:d,zed:f,%x:v"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SecurityPrincipalList list;
    list.parse(c.text);
    EXPECT_STREQ(list.toString().c_str(), c.ordered);
  }
  SecurityPrincipalList list;
  list.parse("bob:v,%bob:f,*:d");
  // Sorted, the list is "*:d,bob:v,%bob:f", so the group bob is at 2 and the user bob at 1: the
  // flag separates equal names.
  EXPECT_EQ(list.find("bob", true), 2);
  EXPECT_EQ(list.find("bob", false), 1);
  EXPECT_EQ(list.find("nobody", false), -1);
  EXPECT_STREQ(list.at(0).getDisplayName().c_str(), "All users");
  list.remove(0);
  EXPECT_STREQ(list.toString().c_str(), "bob:v,%bob:f");
  EXPECT_THROW(list.parse("a:v,b:!!"), kqauth::Permissions::ParseException);
}

TEST_F(PrincipalTest, StandardChoices) {
  EXPECT_STREQ(stdPrincPermissions(1, "f").c_str(), "%admin:f,%sudo:f,%wheel:f,:f");
  EXPECT_STREQ(stdPrincPermissions(2, "d").c_str(), "*:d");
  EXPECT_THROW(stdPrincPermissions(4, "d"), plat::Exception);
  EXPECT_EQ(stdPrincKind("*:d", "d"), 2);
  // The principal fits choice 2 but the permissions differ from "f", so the result is 3, custom.
  EXPECT_EQ(stdPrincKind("*:d", "f"), 3);
  EXPECT_EQ(stdPrincKind("%admin:f,%sudo:f,%wheel:f,:f", "f"), 1);
  EXPECT_EQ(stdPrincKind(stdPrincPermissions(0, "v").c_str(), "v"), 0);
  EXPECT_STREQ(stdPrincName(1).c_str(), "Administrators");
  EXPECT_STREQ(stdPrincName(7).c_str(), "Custom");
}

// The entry ":f" with an empty name applies to the server's own account: root gets "f" through
// processUser, eve gets nothing. A denial adds to a grant, so "*:d" and "bob:!t" give bob "d!t".
TEST_F(PrincipalTest, PermissionsAddUpOverMatchingEntries) {
  const struct {
    const char* principals;
    const char* user;
    std::vector<std::string> groups;
    bool processUser;
    const char* perms;
  } cases[] = {
      {"", "bob", {}, false, ""},
      {"*:d", "alice", {}, false, "d"},
      {"*:d,bob:!t", "bob", {}, false, "d!t"},
      {"%staff:v,%admin:f", "carol", {"staff", "admin"}, false, "f"},
      {"%staff:v,%admin:f", "dave", {"other"}, false, ""},
      {"%admin:f,%sudo:f,%wheel:f,:f", "root", {}, true, "f"},
      {"%admin:f,%sudo:f,%wheel:f,:f", "eve", {}, false, ""},
      {"carol", "carol", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.principals) + " / " + c.user);
    setPrincipalText(c.principals);
    FixedLookup lookup(c.user, c.groups, c.processUser);
    kqauth::Permissions expected(c.perms);
    EXPECT_TRUE(getUserPermissions(c.user, &lookup) == expected)
        << getUserPermissions(c.user, &lookup).toString();
  }
  // Malformed text is accepted when set; the exception comes only when permissions are computed.
  setPrincipalText("x:!!");
  FixedLookup lookup("x", {}, false);
  EXPECT_THROW(getUserPermissions("x", &lookup), kqauth::Permissions::ParseException);
}

TEST_F(PrincipalTest, BasicLookupComparesNamesOnly) {
  NameLookupBasic basic("bob@corp.example");
  EXPECT_TRUE(basic.isUser("bob@corp.example"));
  // The part before "@" matches too, but the domain alone does not.
  EXPECT_TRUE(basic.isUser("bob"));
  EXPECT_FALSE(basic.isUser("corp.example"));
  EXPECT_FALSE(basic.isUser(nullptr));
  EXPECT_FALSE(basic.isMemberOfGroup("bob"));
  EXPECT_FALSE(basic.isProcessUser());
}

}  // namespace
}  // namespace sysauth
