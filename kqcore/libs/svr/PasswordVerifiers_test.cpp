// The built-in password verifiers and the stored password forms, and the
// classic password type on the server over the reference viewer.
#include <gtest/gtest.h>

#include "kqcore/base/crypto/PasswordHash.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rfbsec/SSecTypeTvqAuth.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"
#include "kqcore/libs/svr/UserPasswdVerifierGuestAuth.h"
#include "kqcore/libs/svr/UserPasswdVerifierTvqAuth.h"

namespace svr {
namespace {

using test::ScopedParam;

// A stored password for the scope: classic (obfuscated) or salted hash.
class StoredPassword {
 public:
  // The password is converted to its stored form before the parameter sees it. The setting lasts
  // as long as this object, so a nested block is enough to give an account a password for a few
  // checks.
  StoredPassword(plat::BinaryParameter& p, const char* password, bool classic)
      : param(p, convertStoredPassword(password, classic).c_str()) {}

 private:
  ScopedParam param;
};

// Null both for an empty session pointer and for a session of another class, as dynamic_cast
// passes null through. Callers therefore assert the result before they use it.
kqauth::SSessionWithPerms* withPerms(const std::unique_ptr<kqauth::SSession>& s) {
  return dynamic_cast<kqauth::SSessionWithPerms*>(s.get());
}

class PasswordVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override { kqauth::test::useEnglishAndAllLetters(); }
};

// Follows one password through both stored forms. Either form can be checked against typed text,
// but only the classic one can be turned back into the password.
TEST_F(PasswordVerifierTest, StoredForms) {
  plat::MBuf<unsigned char> hash = tvqAuthMakeStoredPassword("s3cret", false);
  EXPECT_TRUE(crypto::isP2aHash(hash.length(), hash.data())) << "new passwords are salted hashes";
  // The same buffer is verified against "s3cret" further down, so this call must leave its bytes
  // readable.
  EXPECT_TRUE(hash.wipe());
  plat::MBuf<unsigned char> classic = tvqAuthMakeStoredPassword("s3cret", true);
  EXPECT_FALSE(crypto::isP2aHash(classic.length(), classic.data()));
  EXPECT_STREQ(tvqAuthPasswordText(classic.length(), classic.data(), "", false).c_str(), "s3cret");
  // A null text means that no password can be recovered, while an empty stored value gives "",
  // which is not null. Callers have to keep the two apart.
  EXPECT_TRUE(tvqAuthPasswordText(hash.length(), hash.data(), "", false).isNull());
  EXPECT_EQ(tvqAuthPasswordText(0, nullptr, "", false), plat::String(""));
  // Five bytes that are accepted as neither form: they give no text, count as no password set and
  // match nothing typed.
  const unsigned char broken[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(tvqAuthPasswordText(5, broken, "", false).isNull());
  for (const plat::MBuf<unsigned char>* stored : {&hash, &classic}) {
    EXPECT_TRUE(tvqAuthPasswordIsSet(stored->length(), stored->data()));
    // Near misses of "s3cret": one character short, one too many, a different case and nothing at
    // all. They show that the whole text is compared, with case, for the hash and the classic form
    // alike.
    struct Case {
      const char* typed;
      bool ok;
    } cases[] = {
        {"s3cret", true}, {"s3cre", false}, {"s3cretx", false}, {"S3cret", false}, {"", false}};
    for (const Case& c : cases)
      EXPECT_EQ(tvqAuthCheckPassword(c.typed, stored->length(), stored->data(), nullptr), c.ok)
          << c.typed;
  }
  EXPECT_FALSE(tvqAuthPasswordIsSet(0, nullptr));
  EXPECT_FALSE(tvqAuthPasswordIsSet(5, broken));
  EXPECT_FALSE(tvqAuthCheckPassword("", 0, nullptr, nullptr)) << "no password admits nobody";
  EXPECT_FALSE(tvqAuthCheckPassword("x", 5, broken, "admin"));
}

// The user password is stored in classic form and the admin password as a hash, so one table takes
// both forms through the verifier.
TEST_F(PasswordVerifierTest, TvqAuthAccounts) {
  StoredPassword user(passwordParam(), "userpw", true);
  StoredPassword admin(adminPasswordParam(), "adminpw", false);
  UserPasswdVerifierTvqAuth& v = UserPasswdVerifierTvqAuth::instance();
  // An empty or null name means the standard user, and names match without regard to case. A
  // correct password under the wrong name is refused, as with "admin" and "userpw". The viewonly
  // row shows that an account with no stored password does not let an empty one in.
  struct Case {
    const char* user;
    const char* password;
    const char* role;  // null: refused
    const char* perms;
  } cases[] = {
      {"", "userpw", "Standard", "d"},       {nullptr, "userpw", "Standard", "d"},
      {"USER", "userpw", "Standard", "d"},   {"ADMIN", "adminpw", "Admin", "f"},
      {"admin", "userpw", nullptr, nullptr}, {"", "adminpw", nullptr, nullptr},
      {"guest", "userpw", nullptr, nullptr}, {"viewonly", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + c.password);
    std::unique_ptr<kqauth::SSession> s = v.verify(nullptr, c.user, c.password);
    // A refusal is a null session, so the row ends here before the session is used.
    if (!c.role) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(withPerms(s), nullptr);
    EXPECT_STREQ(withPerms(s)->getRole(), c.role);
    EXPECT_TRUE(withPerms(s)->getPermissions() == kqauth::Permissions(c.perms));
    EXPECT_EQ(s->getBackends().back(), plat::String("TvqAuth"));
  }
  // Built with false, the verifier serves the standard user alone: the admin pair that succeeded
  // above is now refused.
  UserPasswdVerifierTvqAuth single(false);
  EXPECT_EQ(single.verify(nullptr, "admin", "adminpw"), nullptr);
  EXPECT_NE(single.verify(nullptr, "", "userpw"), nullptr);
}

// With one password stored, the password alone identifies the account. A second account makes the
// name necessary, and the need goes away again once that account loses its password.
TEST_F(PasswordVerifierTest, TvqAuthAsksForNamesOnlyWithMoreAccounts) {
  UserPasswdVerifierTvqAuth& v = UserPasswdVerifierTvqAuth::instance();
  StoredPassword user(passwordParam(), "userpw", true);
  EXPECT_FALSE(v.needsUserName(nullptr));
  EXPECT_TRUE(v.needsPassword(nullptr));
  {
    // Lives only in this block, so the last check of the test sees the user password alone again.
    StoredPassword viewOnly(viewOnlyPasswordParam(), "look", false);
    EXPECT_TRUE(v.needsUserName(nullptr));
    EXPECT_FALSE(UserPasswdVerifierTvqAuth(false).needsUserName(nullptr));
  }
  EXPECT_FALSE(v.needsUserName(nullptr));
}

// A guest without a password never skips the desktop user's question, and
// guest sessions always ask.
TEST_F(PasswordVerifierTest, GuestAccount) {
  UserPasswdVerifierGuestAuth& v = UserPasswdVerifierGuestAuth::instance();
  // The setting grants q on purpose: the checks below show that q is withheld while the guest has
  // no password and granted once there is one.
  ScopedParam perms(guestPermissionsParam(), "skpq");
  EXPECT_TRUE(v.needsUserName(nullptr));
  EXPECT_FALSE(v.needsPassword(nullptr));
  // With no guest password stored, the typed one is ignored, and the name matches in upper case
  // too.
  std::unique_ptr<kqauth::SSession> s = v.verify(nullptr, "GUEST", "anything");
  ASSERT_NE(withPerms(s), nullptr);
  EXPECT_STREQ(withPerms(s)->getRole(), "Guest");
  EXPECT_TRUE(withPerms(s)->getAlwaysQuery());
  // Unset rather than granted although the setting lists q, while k from the same setting comes
  // through.
  EXPECT_EQ(withPerms(s)->getPermissions().state('q'), kqauth::Permissions::kUnset);
  EXPECT_TRUE(withPerms(s)->getPermissions().isGranted('k'));
  // Unlike the standard user of the other verifier, the guest has to be named: a null name is
  // refused, as is a different one.
  EXPECT_EQ(v.verify(nullptr, "visitor", ""), nullptr);
  EXPECT_EQ(v.verify(nullptr, nullptr, ""), nullptr);

  // From here on the guest has a password, so the text that was ignored before is now refused.
  StoredPassword guestPw(guestPasswordParam(), "letmein", false);
  EXPECT_TRUE(v.needsPassword(nullptr));
  EXPECT_EQ(v.verify(nullptr, "guest", "anything"), nullptr);
  s = v.verify(nullptr, "guest", "letmein");
  ASSERT_NE(withPerms(s), nullptr);
  EXPECT_TRUE(withPerms(s)->getPermissions().isGranted('q'));
  EXPECT_TRUE(withPerms(s)->getAlwaysQuery());
}

// The permission text cannot be parsed. The guest gets a null session, and an exception leaving
// verify would fail the test.
TEST_F(PasswordVerifierTest, BadGuestPermissionsRefuseRatherThanThrow) {
  ScopedParam perms(guestPermissionsParam(), "%%");
  EXPECT_EQ(UserPasswdVerifierGuestAuth::instance().verify(nullptr, "guest", ""), nullptr);
}

// The classic type as the server offers it, with the stored `Password`.
class StoredPasswordBackend : public rfbsec::SSecTypeTvqAuth::Backend {
 public:
  // The setting is read at each call, so a password stored in the test body takes effect although
  // the backend was built earlier with the fixture. A salted hash would give a null text here.
  plat::SecureString getPassword(bool log) override {
    plat::MBuf<unsigned char> v = storedPassword(passwordParam());
    return tvqAuthPasswordText(v.length(), v.data(), nullptr, log);
  }
  std::unique_ptr<kqauth::SSession> createSession() override {
    return std::make_unique<kqauth::SSessionWithPerms>("", "TvqAuth", kqauth::Permissions("d"));
  }
};

class ClassicPasswordServerTest : public test::ServerTest {
 protected:
  // The factory is handed the backend's address. The backend is declared first, so it is built
  // before the factory and destroyed after it.
  ClassicPasswordServerTest() : tvq(&registry, &backend) { registry.secTypes = {2}; }
  StoredPasswordBackend backend;
  rfbsec::SSecTypeTvqAuthFactory tvq;
};

// The reference viewer logs in; wrong passwords are refused with the
// failure text and count against the host until it is blocked, right
// password or not.
TEST_F(ClassicPasswordServerTest, WrongPasswordsBlockTheHost) {
  // Has to be the classic form, because the backend needs the password text back and a hash cannot
  // give it.
  StoredPassword pw(passwordParam(), "opensesame", true);
  refviewer::ViewerOptions right, wrong;
  right.password = "opensesame";
  wrong.password = "guess";
  auto ok = viewer();
  // An empty result from step means that the handshake went through. This shows that the stored
  // password works before the wrong ones are tried.
  EXPECT_EQ(step([&] { ok->handshake(right); }), "");
  // Runs exactly as many failures as the threshold, each on a connection of its own.
  for (int i = 0; i < io::Blacklist::thresholdParam(); i++) {
    auto v = viewer();
    EXPECT_NE(step([&] { v->handshake(wrong); }).find("the password was incorrect"),
              std::string::npos);
    // Drops this viewer and lets the loop settle, so one failed attempt is over before the next
    // begins.
    v.reset();
    settle();
  }
  EXPECT_TRUE(server->getBlacklist().isBlacklisted(""));
  // A bare socket is enough, since the refusal arrives without this side sending anything. The
  // text is collected until the server closes the connection.
  int fd = connect();
  std::string refused;
  EXPECT_TRUE(iotest::runUntil(
      mgr, [&] { return !iotest::readAvailable(fd, refused); }, 20000, 10));
  close(fd);
  EXPECT_NE(refused.find("Too many security failures"), std::string::npos) << refused;
}

}  // namespace
}  // namespace svr
