// The feature's registration of the method and its back-end, and the
// module's "LdapErr" warning for a certificate store without a directory
// library.
#include "libs/pubKey/svr/SFeaturePubkeyAuth.h"

#include <gtest/gtest.h>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthUserPasswd.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "libs/pubKey/LdapSettings.h"
#include "libs/pubKey/SAuthPubkey.h"
#include "libs/score/ServerManager.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/TestCore_test.h"

namespace pubKey {
namespace {

TEST(SFeaturePubkeyAuthTest, RegistersTheMethodAndCertificateWhileEnabled) {
  kqauth::test::useEnglishAndAllLetters();
  score::ServerManager mgr(0, 0);
  auto* feature = new SFeaturePubkeyAuth(&mgr);
  for (bool on : {true, false, true}) {
    SCOPED_TRACE(on);
    feature->setEnabled(on);
    EXPECT_EQ(mgr.getAuthMgr()->getFactory(kqauth::kAuthPublicKey) != nullptr, on);
    EXPECT_EQ(svr::authBackendMethod("Certificate"), on ? uint32_t(kqauth::kAuthPublicKey) : 0u);
  }
  EXPECT_NO_THROW(svr::checkAuthenticationSetting("Authentication", "Certificate,SystemAuth"));
}

TEST(SFeaturePubkeyAuthTest, WarnsOfAStoreWithoutADirectoryLibrary) {
  kqauth::test::useEnglishAndAllLetters();
  io::FdSelectManager loop;
  int fds[2];
  iotest::socketPair(fds);
  io::MsgIpc serverIpc(nullptr, "Ui"), uiIpc(nullptr, "Ui");
  serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
  uiIpc.ioAccept(new io::FdIo(fds[1], true, false));
  score::StatusDb info("Info", &serverIpc, false);
  score::StatusEventDb events(&serverIpc, false);
  score::TestCore core;
  core.infoDb = &info;
  core.eventDb = &events;
  kqauth::SAuthFactoryMgr authMgr;
  PubkeyVerifierUnix verifier;
  SAuthPubkeyFactory factory(&authMgr, &verifier);
  kqauth::SAuthUserPasswdFactory passwords(&authMgr, nullptr);
  SModulePubkeyAuth module(&core, &authMgr);
  plat::StringParameter& store = ldapCertificateUserStoreParam();
  const struct {
    const char* what;
    uint32_t method;
    const char* store;
    bool warned;
  } cases[] = {
      {"key logons with a store", kqauth::kAuthPublicKey, "ldap://dir/dc=example", true},
      {"key logons without a store", kqauth::kAuthPublicKey, "", false},
      {"no key logons", kqauth::kAuthUserPasswd, "ldap://dir/dc=example", false},
      {"the warning goes again", kqauth::kAuthPublicKey, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    authMgr.flows = {{kqauth::AuthStep{c.method, plat::String("Certificate")}}};
    store.setParam(c.store, plat::kPriorityPreference);
    module.updateStatus(&core);
    const score::StatusDb::Node* event = events.findNode("LdapErr");
    ASSERT_EQ(event != nullptr, c.warned);
    if (event) {
      EXPECT_STREQ(event->getAttr("title"), "Certificate authentication is not set up correctly");
    }
  }
  store.unsetParam(plat::kPriorityPreference, false);
  // The bind password a store may hold never shows.
  store.setParam("ldap://cn=admin:hunter2@dir/dc=example", plat::kPriorityPreference);
  EXPECT_STREQ(store.getLogValueStr().c_str(), plat::ConfigParameter::kSecretMask);
  store.unsetParam(plat::kPriorityPreference, false);
}

}  // namespace
}  // namespace pubKey
