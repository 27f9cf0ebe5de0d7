// The Kerberos acceptor's own rules: the flags it logs, the one package it
// knows (by exact name), and the service principal name it expands.
#include "libs/sso/AcceptorGss.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "libs/sso/unix/GssTypes.h"
#include "libs/sso/unix/TestKdc_test.h"

namespace sso {
namespace {

// The cases cover each branch of the formatter. 0x180 holds only the two dropped bits; 0x1A is
// 0x10 + 0x08 + 0x02 and prints in ascending bit order; 0x202 mixes a known and an unknown bit;
// 0x400 shows that an unknown bit alone gets no leading space.
TEST(AcceptorGssTest, FlagsText) {
  struct Case {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0, "<none>"},
      {0x180, "<none>"},
      {0x1A, "MUTUAL SEQUENCE CONF"},
      {0x202, "MUTUAL 0x200"},
      {0x7F, "DELEG MUTUAL REPLAY SEQUENCE CONF INTEG ANON"},
      {0x400, "0x400"},
  };
  for (const Case& c : cases) EXPECT_STREQ(AcceptorGss::flagsText(c.flags).c_str(), c.text);
}

// A back-end that cannot make a context. Its error text differs from the factory's own, so a test
// can tell whether the package name was refused before a context was tried.
class NoContexts : public GssAcceptorImpl {
 public:
  uint32_t createContext() override { throw plat::Exception("GSSAPI library not found"); }
  void destroyContext(uint32_t) override {}
  void acceptToken(uint32_t, uint32_t, const uint8_t*, AcceptResult&) override {}
  plat::String saveDelegCreds(uint32_t) override { return plat::String(); }
};

// One context whose first token completes it as the test says.
class OneContext : public GssAcceptorImpl {
 public:
  uint32_t createContext() override { return 7; }
  void destroyContext(uint32_t) override {}
  // The token is ignored and the reply stays empty; the first call already completes the context.
  void acceptToken(uint32_t, uint32_t, const uint8_t*, AcceptResult& r) override {
    r.complete = true;
    r.principal = plat::String(principal);
    r.user = plat::String(user);
    r.flags = flags;
  }
  plat::String saveDelegCreds(uint32_t) override {
    // Counts the attempts. The empty result returned below stands for a failed save, which does
    // not stop a login.
    saved++;
    return plat::String();
  }
  const char* principal = "alice@KQSSO.TEST";
  const char* user = "alice";
  uint32_t flags = 0;
  int saved = 0;
};

// Records the names for which sessions are requested and makes the session without looking up a
// system account.
struct NamedSessions : AcceptorGss::SSessionFactory {
  std::unique_ptr<kqauth::SSession> create(const char* user) override {
    made.emplace_back(user);
    return std::make_unique<kqauth::SSessionWithPerms>(user, "SingleSignOn",
                                                       kqauth::Permissions("f"));
  }
  std::vector<std::string> made;
};

// All rows use the same principal and user and differ only in flags. The first row is accepted,
// which proves that the refusals come from the anonymous flag and not from the name.
TEST(AcceptorGssTest, AnAnonymousContextNamesNoOneAndIsRefused) {
  // The account rules must pass for the named user: root's account does.
  struct Case {
    uint32_t flags;
    bool session;
  } cases[] = {
      {gss::kMutualFlag | gss::kIntegFlag, true},
      {gss::kAnonFlag, false},
      {gss::kAnonFlag | gss::kMutualFlag | gss::kDelegFlag, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(AcceptorGss::flagsText(c.flags).c_str());
    OneContext impl;
    impl.principal = "WELLKNOWN/ANONYMOUS@WELLKNOWN:ANONYMOUS";
    impl.user = "root";
    impl.flags = c.flags;
    NamedSessions sessions;
    // Declared after impl and sessions and so destroyed before them: its destructor still calls
    // destroyContext on impl.
    AcceptorGss acceptor(&impl, &sessions);
    plat::MBuf<unsigned char> reply;
    const uint8_t token[] = {1};
    if (c.session) {
      EXPECT_NE(acceptor.processToken(1, token, reply), nullptr);
      EXPECT_EQ(sessions.made, std::vector<std::string>{"root"});
      continue;
    }
    try {
      acceptor.processToken(1, token, reply);
      ADD_FAILURE() << "accepted";
    } catch (const rfb::ConnClose& e) {
      // The exception is caught by a general type, so its type string is what shows that this was
      // a denial and not some other way of closing the connection.
      EXPECT_STREQ(e.type(), "AuthDenied");
      EXPECT_STREQ(e.message(), kqauth::kqauthText("kqauth_error_access_denied"));
    }
    // The third row also carries the delegation flag. If the anonymous check came after the saving
    // step, impl.saved would be 1 here.
    EXPECT_TRUE(sessions.made.empty());
    EXPECT_EQ(impl.saved, 0) << "no delegated credentials kept for no one";
  }
}

TEST(AcceptorGssTest, OnlyTheExactPackageName) {
  NoContexts impl;
  AcceptorFactoryGss factory(&impl);
  ASSERT_EQ(factory.packages().size(), 1u);
  EXPECT_STREQ(factory.packages()[0].c_str(), "Kerberos");
  // The names cover a difference in case only, another package and an empty name.
  for (const char* name : {"kerberos", "NTLM", ""}) {
    try {
      // The expected text is the factory's, not the one thrown by NoContexts, so the name must be
      // checked before a context is made.
      factory.createAcceptor(nullptr, name);
      ADD_FAILURE() << name;
    } catch (const plat::Exception& e) {
      EXPECT_EQ(std::string(e.str()), std::string("Unknown package \"") + name + "\"");
    }
  }
  // A context that cannot be made fails the attempt.
  EXPECT_THROW(factory.createAcceptor(nullptr, "Kerberos"), plat::Exception);
}

TEST(AcceptorGssTest, ServicePrincipalName) {
  std::string host = test::hostName();
  // Without a dot, find returns npos and substr takes the whole name, which matches how
  // principal() treats such a host.
  std::string machine = host.substr(0, host.find('.'));
  struct Case {
    const char* setting;
    std::string expected;
  } cases[] = {
      {"HOST/$HOSTNAME", "HOST/" + host},
      {"host/${MACHINENAME}@X", "host/" + machine + "@X"},
      {"$$literal", "$literal"},
  };
  // No back-end is needed, since principal() uses only the parameter and the host's names. One
  // acceptor serves all cases because the setting is read afresh each time.
  AcceptorGss acceptor(nullptr);
  for (const Case& c : cases) {
    test::ScopedSetting spn(kerberosServicePrincipalNameParam(), c.setting);
    EXPECT_EQ(std::string(acceptor.principal().c_str()), c.expected);
  }
  // An unknown variable has to fail loudly: a name with a gap in it would send the viewer after
  // the wrong service.
  test::ScopedSetting unknown(kerberosServicePrincipalNameParam(), "HOST/$KQ_NO_SUCH_VAR");
  try {
    acceptor.principal();
    ADD_FAILURE() << "expanded";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "unknown environment variable: KQ_NO_SUCH_VAR");
  }
}

}  // namespace
}  // namespace sso
