/*
 * Checks the permission texts, the combining operations, the comparisons and the letter registry
 * through the public interface. Expected texts list the members of the groups, so they change
 * whenever a letter joins or leaves a group. The description checks compare with the English texts
 * and need English as the language of the thread.
 */
#include "kqcore/libs/kqauth/Permissions.h"

#include <gtest/gtest.h>

#include <string>

namespace kqauth {
namespace {

// Replaces the written text by the one built from the states, so that the cases can compare what
// was parsed.
std::string canonical(const char* text) {
  Permissions p(text);
  p.canonicalise();
  return p.toString();
}

TEST(PermissionsTest, ValidTextsKeepTheirTextAndHaveACanonicalForm) {
  // The letters h, l, r, t, w and x are not built in, so these cases rely on their being
  // registered in the groups as well.
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"", ""},
      {"f", "chklpqrstwx"},
      {"d", "chklprstwx"},
      {"f!q", "chklprstwx!q"},
      {"d-s", "chklprtwx"},
      {"sk+p", "kps"},
      {"s-k!p", "s!p"},
      {"s0k", "ks"},
      {"z", "z"},
      {"v", "ls"},
      {"i", "ckp"},
  };
  for (const Case& c : cases) {
    Permissions p(c.text);
    EXPECT_STREQ(p.toString(), c.text) << "the stored text is the one written";
    EXPECT_EQ(canonical(c.text), c.canonical) << c.text;
  }
  EXPECT_FALSE(Permissions("").anyGranted());
  EXPECT_EQ(Permissions("s0k"), Permissions("sk"));
}

TEST(PermissionsTest, InvalidTextsThrowQuotingTheWholeText) {
  // A second '+', a step back to an earlier mode, a repeated '-' or '!', a capital, a separator
  // and a digit other than 0 are each refused.
  for (const char* bad : {"s+k+p", "s-k+p", "s!k-p", "s--k", "s!!k", "S", "s k", "s,k", "s1"}) {
    try {
      Permissions p(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (Permissions::ParseException& e) {
      EXPECT_EQ(std::string(e.str()), std::string("Invalid permissions string: ") + bad);
      EXPECT_STREQ(e.type(), "PermissionsParse");
    }
  }
}

TEST(PermissionsTest, AddAccumulatesGrantsAndDenialsWin) {
  Permissions p("k");
  p.add(Permissions("s!k"));
  EXPECT_EQ(p.state('k'), Permissions::kDenied);
  EXPECT_TRUE(p.isGranted('s'));

  Permissions denied("!k");
  denied.add(Permissions("k"));
  EXPECT_EQ(denied.state('k'), Permissions::kDenied);
  EXPECT_STREQ(denied.toString(), "!k") << "unchanged states keep the text";

  Permissions empty;
  empty.add(Permissions("d"));
  EXPECT_STREQ(empty.toString(), "d") << "equal states adopt the explicit text";
  EXPECT_TRUE(empty.textIsExplicit());

  Permissions partial("q");
  // The result holds q and s while the other set holds only s, so its text does not fit and is not
  // adopted.
  partial.add(Permissions("s"));
  EXPECT_STREQ(partial.toString(), "qs") << "other results fall back to the canonical text";
}

TEST(PermissionsTest, RestrictToKeepsCommonGrantsAndTakesDenials) {
  Permissions p("skp");
  p.restrictTo(Permissions("s!p"));
  EXPECT_EQ(p, Permissions("s!p"));
  EXPECT_STREQ(p.toString(), "s!p");

  Permissions d("d");
  // Leaves l and s, which equals the other set, so the text becomes "v" and not "ls".
  d.restrictTo(Permissions("v"));
  EXPECT_EQ(d, Permissions("v"));
  EXPECT_STREQ(d.toString(), "v");

  Permissions v("v");
  // d grants all that v grants, so nothing changes and v keeps its own text.
  v.restrictTo(Permissions("d"));
  EXPECT_STREQ(v.toString(), "v");
}

TEST(PermissionsTest, ComparisonsAndInput) {
  EXPECT_TRUE(Permissions("k").allowsInput());
  EXPECT_TRUE(Permissions("p").allowsInput());
  EXPECT_FALSE(Permissions("sc").allowsInput());
  EXPECT_TRUE(Permissions("s!k").sameGrants(Permissions("s")));
  EXPECT_FALSE(Permissions("s!k") == Permissions("s"));
  // The '!' applies to all letters after it, so the other set denies both k and c. The extra grant
  // of p and denial of c do no harm.
  EXPECT_TRUE(Permissions("s!k").isCoveredBy(Permissions("sp!kc")));
  // Here k is merely unset in the other set, which does not cover a denial.
  EXPECT_FALSE(Permissions("s!k").isCoveredBy(Permissions("sp")));
  EXPECT_TRUE(Permissions("ks").textEquals(Permissions("ks")));
  EXPECT_FALSE(Permissions("ks").textEquals(Permissions("sk")));
}

TEST(PermissionsTest, DescriptionsOfWellKnownSets) {
  EXPECT_STREQ(Permissions("ckp").getDescription(), "Input-only");
  EXPECT_STREQ(Permissions("f!q").getDescription(), "Standard");
  EXPECT_STREQ(Permissions("").getDescription(), "No access");
  EXPECT_EQ(Permissions("sk").getDescription(), nullptr);
  EXPECT_STREQ(Permissions::describe("sk").c_str(), "Custom (sk)");
  EXPECT_STREQ(Permissions::describe("A").c_str(), "Custom (A)");
  EXPECT_STREQ(Permissions::describe("f").c_str(), "Administrative");
}

TEST(PermissionsTest, RegisteredLettersJoinTheirGroupsBeforeQ) {
  {
    // The inner block limits the life of this registration; the checks after it see the letter
    // removed again. The letter must be free, since a duplicate is a fatal assertion.
    PermissionRegistration y('y', "Test right", "v", "TestParam");
    const auto& defns = permissionDefns();
    ASSERT_GE(defns.size(), 2u);
    EXPECT_EQ(defns.back().letter, 'q');
    EXPECT_EQ(defns[defns.size() - 2].letter, 'y');
    EXPECT_STREQ(permissionGroupMembers('v').c_str(), "lsy");
    ASSERT_NE(lookupPermissionDefn('y'), nullptr);
    EXPECT_STREQ(lookupPermissionDefn('y')->relatedParams.at(0).c_str(), "TestParam");
    // The set is parsed after the registration, so the group already includes y.
    EXPECT_TRUE(Permissions("v").isGranted('y'));
  }
  EXPECT_EQ(lookupPermissionDefn('y'), nullptr);
  EXPECT_FALSE(Permissions("v").isGranted('y'));
  EXPECT_STREQ(permissionGroupMembers('v').c_str(), "ls");
  // Removing y must leave the built-in letters and their parameter lists as they were.
  ASSERT_NE(lookupPermissionDefn('c'), nullptr);
  EXPECT_EQ(lookupPermissionDefn('c')->relatedParams.size(), 2u);
}

}  // namespace
}  // namespace kqauth
