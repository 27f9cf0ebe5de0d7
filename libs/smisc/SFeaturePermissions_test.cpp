/*
 * Tests the default principal text of each server mode, the permissions which that text grants to
 * given users, the parsing of principal lists, and the control that maintains the effective text.
 * IdentityLookup stands in for the system's user and group look-up, so the results do not depend
 * on the accounts of the machine. The parameter, the effective text and the server mode are
 * global, and the fixture restores them after each test.
 */
#include "libs/smisc/SFeaturePermissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/sysauth/NameLookup.h"
#include "kqcore/libs/sysauth/SecurityPrincipal.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/ServerMode.h"

namespace smisc {
namespace {

constexpr long kRoot = 0;

// What is known of an authenticated user; uid -1 when unresolved.
struct UserIdentity {
  std::string name;
  long uid = -1;
  std::vector<std::string> groups;
};

// The user as the system look-up would see it, for a server running as
// `processUid`.
class IdentityLookup : public sysauth::NameLookup {
 public:
  IdentityLookup(const UserIdentity& user, long processUid) : user_(user), process_(processUid) {}
  // Group names are compared exactly, with case.
  bool isMemberOfGroup(const char* g) override {
    return std::find(user_.groups.begin(), user_.groups.end(), g) != user_.groups.end();
  }
  // An unresolved user (uid -1) matches no name, not even an equal one; without the uid test an
  // empty name would match an empty principal name.
  bool isUser(const char* n) override { return user_.uid >= 0 && user_.name == n; }
  // Compares uids and not names: with process_ 0, the user "root" with uid 0 matches and "alice"
  // with uid 1000 does not.
  bool isProcessUser() override { return user_.uid >= 0 && user_.uid == process_; }

 private:
  UserIdentity user_;
  long process_;
};

// The principal text is global and getUserPermissions takes no list, so the text has to be set
// before the call.
std::string permissionsFor(const char* principals, const UserIdentity& user) {
  sysauth::setPrincipalText(principals);
  IdentityLookup lookup(user, kRoot);
  return sysauth::getUserPermissions(user.name.c_str(), &lookup).toString();
}

class PermissionsTest : public ::testing::Test {
 protected:
  PermissionsTest() { kqauth::test::useEnglishAndAllLetters(); }
  ~PermissionsTest() override {
    // Without these resets, a value or mode set by one test would still be there when the next one
    // starts.
    permissionsParam().resetToDefault(false);
    setEffectivePermissionsText(plat::String());
    score::setServerMode(score::kModeUser);
  }
};

TEST_F(PermissionsTest, DefaultFollowsTheServerMode) {
  const struct {
    score::ServerMode mode;
    const char* def;
  } cases[] = {
      {score::kModeUser, ":f"},
      {score::kModeVirtual, ":f"},
      {score::kModeService, "%admin:d,%sudo:d,%wheel:d,:d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(score::modeName(c.mode));
    // The feature works out its default in its constructor, so the mode must be set before the
    // feature is built, and each mode needs a new one.
    score::setServerMode(c.mode);
    score::SFeatureManager mgr;
    new SFeaturePermissions(&mgr);
    EXPECT_STREQ(permissionsParam().c_str(), c.def);
  }
}

// The service-mode default's empty principal is the account the server runs
// as, root: it grants nobody else, not even a user whose name is empty or
// cannot be resolved.
TEST_F(PermissionsTest, EmptyPrincipalOfTheServiceDefaultIsRootAlone) {
  plat::String admins = sysauth::stdPrincPermissions(1, "d");
  const struct {
    UserIdentity user;
    const char* perms;
  } cases[] = {
      {{"root", kRoot, {"root"}}, "d"},
      {{"alice", 1000, {"alice", "staff"}}, ""},
      {{"bob", 1001, {"bob", "sudo"}}, "d"},
      {{"", -1, {}}, ""},
      {{"", 1002, {}}, ""},
      {{"*", 1003, {}}, ""},
  };
  // bob gets "d" through the group sudo, not through the empty principal. The user with an empty
  // name and uid 1002 gets nothing, since that uid is not the server's, and a user called "*" is
  // not taken for a wildcard.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.name + "/" + std::to_string(c.user.uid));
    EXPECT_EQ(permissionsFor(admins.c_str(), c.user), c.perms);
  }
  // In a list, "*" does match everyone: alice gets "d" from it, and the entry for bob leaves her
  // permissions alone.
  EXPECT_EQ(permissionsFor("*:d,bob:!t", {"alice", 1000, {}}), "d");
}

TEST_F(PermissionsTest, ListParseOrderAndStandardFilter) {
  const struct {
    const char* text;
    const char* parsed;
    const char* standard;
  } cases[] = {
      {"alice:v,,%staff:d", "alice:v,%staff:d", "alice:v,%staff:d"},
      {"%b:d,a:v,%A:f", "a:v,%A:f,%b:d", "a:v,%A:f,%b:d"},
      {"carol", "carol:", ""},
      {"bob:skp,%ops:v", "bob:skp,%ops:v", "%ops:v"},
      {"bob:!!,%ops:v", "%ops:v", "%ops:v"},
      {"%admin:d,%sudo:d,%wheel:d,:d", ":d,%admin:d,%sudo:d,%wheel:d",
       ":d,%admin:d,%sudo:d,%wheel:d"},
  };
  // The parsed list is ordered, whatever the order of the input: the empty principal, then users,
  // then groups, so "%b:d,a:v,%A:f" becomes "a:v,%A:f,%b:d". The lenient parse drops empty and
  // malformed entries. The standard filter then removes entries such as "bob:skp" and "carol:",
  // but keeps "alice:v".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sysauth::SecurityPrincipalList list;
    parsePrincipalsLenient(list, c.text);
    EXPECT_STREQ(list.toString().c_str(), c.parsed);
    keepStandardOnly(list);
    EXPECT_STREQ(list.toString().c_str(), c.standard);
  }
  // The strict parse must throw on the same entry that the lenient one dropped above.
  sysauth::SecurityPrincipalList strict;
  EXPECT_THROW(strict.parse("bob:!!"), kqauth::Permissions::ParseException);
}

TEST_F(PermissionsTest, ControlKeepsTheEffectiveTextInStep) {
  score::SFeatureManager mgr;
  new SFeaturePermissions(&mgr);
  auto* control = new SFeaturePermissionsControl(&mgr);
  // Never enabled, never changed: nothing computed yet.
  EXPECT_STREQ(effectivePermissionsText().c_str(), "");
  // While the control is off, a change of the parameter still updates the effective text, but only
  // standard entries get through: "bob:skp" is left out.
  permissionsParam().setParam("bob:skp,%ops:v", plat::kPriorityPreference);
  EXPECT_STREQ(effectivePermissionsText().c_str(), "%ops:v");
  // Enabling recomputes the text at once, without another change of the parameter, and now lets
  // "bob:skp" through.
  control->setEnabled(true);
  EXPECT_STREQ(effectivePermissionsText().c_str(), "bob:skp,%ops:v");
  permissionsParam().setParam("carol:sk", plat::kPriorityPolicyFile);
  EXPECT_STREQ(effectivePermissionsText().c_str(), "carol:sk");
  // Once off, the filter applies again; "carol:sk" is not a standard entry, so nothing remains.
  control->setEnabled(false);
  EXPECT_STREQ(effectivePermissionsText().c_str(), "");
}

}  // namespace
}  // namespace smisc
