/*
 * Builds connect actions as BED trees in memory and checks what PeerUserData::fromAction makes of
 * them: the composed display name, the condition set, and a null result for attributes it cannot
 * use.
 */
#include "libs/hosted/PeerUserData.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/hosted/Bed.h"

namespace hosted {
namespace {

// An action whose attributes hold the given user data and conditions.
std::unique_ptr<BedMap> action(const char* name, const char* email, bool anonymous,
                               bool userData = true, const char* condition = nullptr) {
  std::unique_ptr<BedMap> a(new BedMap);
  auto* attributes = new BedSeq;
  // The tree takes over the sequence here, yet the raw pointer stays in use below to append the
  // elements; the same holds for the nodes added later.
  a->set("any/attributes", BedPtr(attributes));
  if (userData) {
    auto* user = new BedMap;
    user->setString("/type", "connection-broker/common/user-data");
    if (name) user->setString("cnn/user-name", name);
    // A null name or e-mail leaves its key out altogether, which is how the tests reach the null
    // strings in the result.
    if (email) user->setString("cnn/user-email", email);
    if (anonymous) user->setBool("cnn/user-anonymous", true);
    user->setString("cnn/principal-display-name", "laptop");
    attributes->append(user);
  }
  // An element of an unknown type is part of every action, so each successful case also shows that
  // such elements are skipped.
  auto* other = new BedMap;
  other->setString("/type", "connection-broker/common/something-else");
  attributes->append(other);
  if (condition) {
    auto* conditions = new BedMap;
    conditions->setString("/type", "security/principal/conditions");
    auto* seq = new BedSeq;
    seq->append(new BedString(condition));
    conditions->set("scy/conditions", BedPtr(seq));
    attributes->append(conditions);
  }
  return a;
}

TEST(PeerUserDataTest, DisplayNamesFollowWhatTheUserDataHolds) {
  // The last row has a name and an e-mail as well as the flag, and expects the flag to decide the
  // display name.
  struct Case {
    const char* name;
    const char* email;
    bool anonymous;
    const char* display;
  } cases[] = {
      {"A", "B", false, "A <B>"},
      {"A", nullptr, false, "A"},
      {nullptr, "B", false, "B"},
      {nullptr, nullptr, false, ""},
      {"A", "B", true, "an anonymous user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    auto user = PeerUserData::fromAction(*action(c.name, c.email, c.anonymous));
    ASSERT_TRUE(user);
    EXPECT_STREQ(user->displayName.c_str(), c.display);
    EXPECT_STREQ(user->principalDisplayName.c_str(), "laptop");
    // The name field is null exactly when the key was left out; the last row keeps its name
    // although the display text hides it.
    EXPECT_EQ(user->name.isNull(), c.name == nullptr);
  }
}

TEST(PeerUserDataTest, ConditionsAndUnreadableAttributes) {
  auto vessin = PeerUserData::fromAction(*action("A", nullptr, false, true, "vessin"));
  ASSERT_TRUE(vessin);
  EXPECT_EQ(vessin->conditions.count("vessin"), 1u);
  // No user-data element, a bad element, a wrong type: no user data, no
  // exception.
  EXPECT_FALSE(PeerUserData::fromAction(*action(nullptr, nullptr, false, false, "vessin")));
  BedMap bad;
  auto* attributes = new BedSeq;
  // An integer where a map is expected makes the conversion throw inside fromAction, which turns
  // it into null.
  attributes->append(new BedInt(5));
  bad.set("any/attributes", BedPtr(attributes));
  EXPECT_FALSE(PeerUserData::fromAction(bad));
  auto wrongType = action("A", nullptr, false);
  // The user data is the first element appended, hence index 0. An integer under the name key
  // fails on conversion to a string, and the whole result is dropped, not just the name.
  wrongType->get("any/attributes").asSeq().at(0).asMap().setInt("cnn/user-name", 7);
  EXPECT_FALSE(PeerUserData::fromAction(*wrongType));
}

}  // namespace
}  // namespace hosted
