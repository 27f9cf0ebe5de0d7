/*
 * Checks how the security settings become lists of type numbers, and which of those numbers a
 * viewer is really offered. The managers are built first and ScopedSettings changes the global
 * parameters afterwards, so each expected list also shows that a change reaches a live manager
 * without a call to configure(). ScopedBackends sets which authentication back-ends are available,
 * and ListedFactory makes chosen numbers count as registered. The last fixture repeats the check
 * through a handshake with the reference viewer.
 */
#include "kqcore/libs/svr/SSecTypeFactoryMgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/SAuthFactoryMgr.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "kqcore/libs/svr/SecurityTestSupport_test.h"
#include "kqcore/libs/svr/ServerFixture_test.h"

namespace svr {
namespace {

using test::ScopedBackends;
using Types = std::vector<int>;

// Stands in for the security types not built here: every number it names
// can be offered, none can be run.
class ListedFactory : public rfbsec::SSecTypeFactory {
 public:
  ListedFactory(rfbsec::SSecTypeFactoryMgr* m, const Types& numbers)
      : rfbsec::SSecTypeFactory(m, 0, 0) {
    // One object is registered under every number.
    for (int n : numbers) m->setFactory(n, this);
  }
  // No test gets as far as running one of these types, so null is enough.
  std::unique_ptr<rfb::SSecType> create(int, rfb::SProto*) override { return nullptr; }
};

// Sets the five settings for the scope, at preference priority.
class ScopedSettings {
 public:
  // A null value leaves that setting untouched, which is how a case asks for the automatic list or
  // the default reverse authentication.
  ScopedSettings(const char* secTypes, const char* enc, const char* auth,
                 const char* revAuth = nullptr) {
    set(securityTypesParam(), secTypes);
    set(encryptionParam(), enc);
    set(authenticationParam(), auth);
    set(reverseAuthenticationParam(), revAuth);
  }
  ~ScopedSettings() {
    // Only parameters that were set are in the list, and they are cleared at the priority they
    // were set with, 10.
    for (plat::StringParameter* p : params) p->unsetParam(10, true);
  }

 private:
  void set(plat::StringParameter& p, const char* v) {
    if (!v) return;
    p.setParam(v, 10);
    params.push_back(&p);
  }
  std::vector<plat::StringParameter*> params;
};

std::string names(const std::vector<plat::String>& list) {
  std::string out;
  for (const plat::String& s : list) out += (out.empty() ? "" : ",") + std::string(s.c_str());
  return out;
}

// Each row lists numbers in the order they are appended. "TvqAuth" with "PreferOn" runs level 1
// first, giving 13, 133, 5, 129, then level 0, giving 6, 130 and the classic type 2. Rows that
// expect an empty list hold an authentication with no matching type, or a cipher-suite list in
// place of a mode.
TEST(SSecTypeFactoryMgrTest, AutomaticListsFollowEncryptionAndAuthentication) {
  ScopedBackends b(ScopedBackends::all());
  SSecTypeFactoryMgr mgr;
  const Types on = {13, 133, 5, 129};
  // The SSO family comes first because SingleSignOn stands first in the authentication setting;
  // the RA2 numbers of SystemAuth follow.
  const Types sso = {14, 134, 11, 131, 13, 133, 5, 129};
  const struct {
    const char* auth;
    const char* enc;
    Types types;
  } cases[] = {
      {"SystemAuth", "AlwaysMaximum", {133, 129}},
      {"SystemAuth", "AlwaysOn", on},
      {"SystemAuth", "PreferOn", {13, 133, 5, 129, 6, 130}},
      {"SystemAuth", "PreferOff", {6, 130, 13, 133, 5, 129}},
      {"SystemAuth", "AlwaysOff", {6, 130}},
      {"TvqAuth", "AlwaysMaximum", {133, 129}},
      {"TvqAuth", "PreferOn", {13, 133, 5, 129, 6, 130, 2}},
      {"TvqAuth", "PreferOff", {6, 130, 2, 13, 133, 5, 129}},
      {"TvqAuth", "AlwaysOff", {6, 130, 2}},
      {"None", "AlwaysOn", on},
      {"None", "PreferOn", {13, 133, 5, 129, 6, 130, 1}},
      {"None", "PreferOff", {6, 130, 1, 13, 133, 5, 129}},
      {"None", "AlwaysOff", {6, 130, 1}},
      {"SingleSignOn,SystemAuth", "AlwaysMaximum", {134, 131, 133, 129}},
      {"SingleSignOn,SystemAuth", "AlwaysOn", sso},
      {"SingleSignOn,SystemAuth", "PreferOn", {14, 134, 11, 131, 13, 133, 5, 129, 12, 132, 6, 130}},
      {"SingleSignOn,SystemAuth", "AlwaysOff", {12, 132, 6, 130}},
      {"SystemAuth,TvqAuth", "AlwaysOn", {13, 133, 5, 129, 13, 133, 5, 129}},
      {"InteractiveSystemAuth", "PreferOn", {}},
      {"Certificate", "AlwaysOff", {}},
      {"SystemAuth+Radius", "AlwaysOn", {}},
      {"SystemAuth", "RA4_128,RA4_256", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + " / " + c.enc);
    ScopedSettings s(nullptr, c.enc, c.auth);
    EXPECT_EQ(mgr.secTypes, c.types);
    // The same settings read through the configuration object must give the same list as the live
    // manager.
    Types viaConfig;
    securityTypesOfConfiguration(plat::Configuration::global(), viaConfig);
    EXPECT_EQ(viaConfig, c.types);
  }
}

TEST(SSecTypeFactoryMgrTest, ExplicitListIgnoresEncryptionButFlowsFollowAuthentication) {
  ScopedBackends b(ScopedBackends::all());
  SSecTypeFactoryMgr mgr;
  // "None" gives 1, "RA2:256" gives 133 and 129, and the second "None" gives 1 again, since
  // duplicates stay. The flow names still come from the authentication setting, without the
  // combined flow.
  ScopedSettings s("None,RA2:256,None", "AlwaysMaximum", "SystemAuth,SystemAuth+Radius,None");
  EXPECT_EQ(mgr.secTypes, (Types{1, 133, 129, 1}));
  EXPECT_EQ(names(mgr.authNames), "SystemAuth,None");
}

TEST(SSecTypeFactoryMgrTest, ReverseListsDefaultToTheNoneFlow) {
  ScopedBackends b(ScopedBackends::all());
  SSecTypeFactoryMgr secMgr;
  SAuthFactoryMgr authMgr(true);
  // Reverse authentication is left unset, so its default applies, while the encryption setting is
  // shared by both directions and still yields the four encrypted types.
  ScopedSettings s(nullptr, "AlwaysOn", "SystemAuth");
  EXPECT_EQ(secMgr.skipAuthSecTypes, (Types{13, 133, 5, 129}));
  EXPECT_EQ(names(secMgr.skipAuthAuthNames), "None");
  EXPECT_STREQ(authFlowsToString(authMgr.flows).c_str(), "SystemAuth");
  ASSERT_EQ(authMgr.skipAuthFlows.size(), 1u);
  // In the flow lists, the None flow is one with no back-ends in it.
  EXPECT_TRUE(authMgr.skipAuthFlows[0].empty());
  EXPECT_NE(authMgr.noneFactory, nullptr);
  EXPECT_EQ(SAuthFactoryMgr(false).noneFactory, nullptr);
}

// A back-end that goes away takes its flows and security types with it at
// once, with no setting changed; one that comes back restores them.
TEST(SSecTypeFactoryMgrTest, AvailabilityChangesReconfigureAtOnce) {
  SSecTypeFactoryMgr secMgr;
  SAuthFactoryMgr authMgr(true);
  ScopedSettings s(nullptr, "PreferOn", "SystemAuth,None");
  // No back-end is available for SystemAuth yet, so all seven numbers come from None.
  EXPECT_EQ(secMgr.secTypes, (Types{13, 133, 5, 129, 6, 130, 1}));
  EXPECT_STREQ(authFlowsToString(authMgr.flows).c_str(), "None");
  {
    ScopedBackends b({{"SystemAuth", 1}});
    // Now both items contribute at both levels: 13, 133, 5, 129 twice from level 1, then 6, 130
    // for SystemAuth and 6, 130, 1 for None from level 0.
    EXPECT_EQ(secMgr.secTypes, (Types{13, 133, 5, 129, 13, 133, 5, 129, 6, 130, 6, 130, 1}));
    EXPECT_STREQ(authFlowsToString(authMgr.flows).c_str(), "SystemAuth,None");
    EXPECT_EQ(names(secMgr.authNames), "SystemAuth,None");
  }
  EXPECT_EQ(secMgr.secTypes, (Types{13, 133, 5, 129, 6, 130, 1}));
  EXPECT_EQ(names(secMgr.authNames), "None");
}

TEST(SSecTypeFactoryMgrTest, OfferedListKeepsOnlyRegisteredAndAllowedTypes) {
  ScopedBackends b(ScopedBackends::all());
  SSecTypeFactoryMgr mgr;
  // The configured list will be 6, 130, 1, 13, 133, 5, 129. With factories for 13, 5 and 6 only,
  // 6, 13, 5 remain in the configured order, not in the order of registration.
  ListedFactory ra2(&mgr, {13, 5, 6});
  ScopedSettings s(nullptr, "PreferOff", "None");
  const struct {
    const char* flag;
    Types offered;
  } cases[] = {
      {nullptr, {6, 13, 5}},
      {"requiresEnc", {13, 5}},
      {"requiresPsk", {}},
      {"skipAuth", {6, 13, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag ? c.flag : "(none)");
    io::IoFlag flags;
    if (c.flag) flags.insert(plat::String(c.flag));
    Types out;
    // "requiresEnc" drops the unencrypted 6, "requiresPsk" leaves nothing, and "skipAuth" reads
    // the reverse list, which has the same content here.
    mgr.getSecTypes(out, nullptr, flags);
    EXPECT_EQ(out, c.offered);
  }
}

// The reference viewer over a socket is offered exactly the configured
// types that have factories.
class SecurityLoopbackTest : public test::ServerTest {
 protected:
  // Both factories register with secMgr as they are constructed, so secMgr has to be declared
  // before them.
  SecurityLoopbackTest() : noneFactory(&secMgr, &sessions), ra2(&secMgr, {13, 5}) {
    server = std::make_unique<SServerRfb>("desk", &desktop, &secMgr, nullptr, nullptr, false);
  }
  // Returns the viewer's error text, empty when the handshake succeeded.
  std::string handshake() {
    auto v = viewer();
    refviewer::ViewerOptions o;
    return step([&] { v->handshake(o); });
  }
  ScopedBackends backends{ScopedBackends::all()};
  SSecTypeFactoryMgr secMgr;
  rfbsec::SSecTypeNoneFactory noneFactory;
  ListedFactory ra2;
};

// The reference viewer can complete None but not 13 or 5. So a case succeeds when type 1 is in the
// configured list, and otherwise the error names exactly what was offered: 133 and 129 are
// configured in the automatic "AlwaysOn" case but have no factory.
TEST_F(SecurityLoopbackTest, ViewerIsOfferedTheConfiguredTypes) {
  const struct {
    const char* secTypes;
    const char* enc;
    const char* auth;
    const char* result;
  } cases[] = {
      {"None", "AlwaysOn", "SystemAuth", ""},
      {"RA2", "AlwaysOff", "None", "no supported security type offered (13,5)"},
      {"RA2_128,None", "AlwaysOn", "SystemAuth", ""},
      {nullptr, "AlwaysOn", "None", "no supported security type offered (13,5)"},
      {nullptr, "PreferOff", "None", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secTypes ? c.secTypes : "<auto>") + " / " + c.enc + " / " + c.auth);
    ScopedSettings s(c.secTypes, c.enc, c.auth);
    EXPECT_EQ(handshake(), c.result);
    settle();
  }
}

}  // namespace
}  // namespace svr
