/*
 * Stores a password in each form through the global parameter, reads it back through the back-end,
 * and then checks the session it creates.
 */
#include "kqcore/libs/svr/SSecTypeTvqAuthBackend.h"

#include <gtest/gtest.h>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"

namespace svr {
namespace {

// The challenge-response scheme needs the text back: a salted hash, or no
// password, leaves it without one.
TEST(SSecTypeTvqAuthBackendTest, PasswordOnlyFromTheClassicStoredForm) {
  SSecTypeTvqAuthBackend& b = SSecTypeTvqAuthBackend::instance();
  const struct {
    const char* password;  // null: none stored
    bool classic;
    const char* expected;  // null: no password
  } cases[] = {
      {nullptr, true, nullptr},
      {"s3cret", true, "s3cret"},
      {"s3cret", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.password ? c.password : "(none)") + (c.classic ? " classic" : ""));
    // Only the classic form can be turned back into text, so the same password yields "s3cret" in
    // one case and nothing in the other.
    if (c.password) passwordParam().set(tvqAuthMakeStoredPassword(c.password, c.classic), 10);
    plat::SecureString got = b.getPassword(false);
    if (c.expected)
      EXPECT_STREQ(got.c_str(), c.expected);
    else
      EXPECT_TRUE(got.empty());
    // Cleared after each case, or the stored value would carry over into whatever runs next.
    passwordParam().unsetParam(10, true);
  }
  std::unique_ptr<kqauth::SSession> s = b.createSession();
  // The back-end list and the permissions are reached through the derived class, hence the cast.
  auto* perms = dynamic_cast<kqauth::SSessionWithPerms*>(s.get());
  ASSERT_NE(perms, nullptr);
  ASSERT_EQ(perms->getBackends().size(), 1u);
  EXPECT_STREQ(perms->getBackends()[0].c_str(), "TvqAuth");
  EXPECT_STREQ(perms->getPermissions().toString(), "d");
}

}  // namespace
}  // namespace svr
