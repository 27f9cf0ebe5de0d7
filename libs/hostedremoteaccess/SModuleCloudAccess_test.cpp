// The cloud access module of one test core, joined to the fake cloud: the
// listener it keeps at the fake Rendezvous service, its retries on the test
// clock, the allowed connection types and the pre-shared-key suites of its
// feature.
#include "libs/hostedremoteaccess/SModuleCloudAccess.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rfbsec/SCipherFactory.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hosted/HostedRendezvous.h"
#include "libs/hosted/HostedRendezvousException.h"
#include "libs/hosted/HostedRendezvousTestUtil_test.h"
#include "libs/hosted/RfbOfferCallback.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"
#include "libs/hostedremoteaccess/AllowCloudRfb.h"
#include "libs/hostedremoteaccess/CloudConfig.h"
#include "libs/hostedremoteaccess/CloudConnTypes.h"
#include "libs/hostedremoteaccess/CloudPackage_test.h"
#include "libs/hostedremoteaccess/CloudStatusPeer_test.h"
#include "libs/hostedremoteaccess/HostedListener.h"
#include "libs/hostedremoteaccess/PackageFixture_test.h"
#include "libs/hostedremoteaccess/SFeatureCloudAccess.h"
#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/FeatureRsaKey.h"
#include "libs/smisc/FeatureSecurityNone.h"
#include "libs/smisc/FeatureSecurityRA4.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"

namespace hostedremoteaccess {
namespace {

// Sets a parameter for one test; the value before comes back at the end.
class ParamText {
 public:
  ParamText(plat::ConfigParameter& p, const char* value) : p_(p) { set(value); }
  ~ParamText() { p_.unsetParam(plat::kPriorityPreference, true); }
  void set(const char* value) { p_.setParam(value, plat::kPriorityPreference); }

 private:
  plat::ConfigParameter& p_;
};

// Keeps what the core would be handed.
struct Acceptor : io::IoAcceptor {
  void ioAccept(io::Io* io) override {
    flags.clear();
    for (const plat::String& f : io->flags) flags.push_back(f.c_str());
    io->shutdown(false, false);
  }
  std::vector<std::string> flags;
};

class CloudAccessTest : public test::JoinFixture {
 protected:
  void SetUp() override {
    test::JoinFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The served configurations are signed against the wall clock; the
    // loop runs on the test's own clock.
    plat::setWallClock(nullptr);
    serveCloud();
    configDirs.emplace(dir);
    configDirs->writePackage(test::cloudPackage(*fake));
    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    uiIpc.ioAccept(new io::FdIo(fds[1], true, false));
    core.uiIpc = &serverIpc;
    core.infoDb = &info;
    core.eventDb = &events;
    core.acceptor = &acceptor;
    features = std::make_unique<score::SFeatureManager>();
    join = new SFeatureCloudJoin(features.get());
    rsaKey = new smisc::FeatureRsaKeyFile(features.get());
    access = new SFeatureCloudAccess(features.get(), join, rsaKey);
    joinModule = std::make_unique<SModuleCloudJoin>(&core, join);
    join->serverStarted();
    ASSERT_TRUE(join->joinMgr().initError().isNull()) << join->joinMgr().initError().c_str();
    CredentialsStore store(&getCloudStore(false), false);
    registerServer(store);
    join->reload();
    settle();
    ASSERT_TRUE(join->joinMgr().canListen());
  }
  void TearDown() override {
    module.reset();
    joinModule.reset();
    features.reset();
    configDirs.reset();
    test::JoinFixture::TearDown();
  }

  // Node 0 serves bootstrap configurations that name the directory and
  // the Discovery service, which names the Rendezvous service "/rdv".
  void serveCloud() {
    hosted::test::Recipe served;
    served.bootstrapUris = {fake->url(0, test::kBootstrapPath)};
    served.discoveryUri = fake->url(0, "/init");
    served.configCount = 2;
    served.parameters = {{"enterprise/directory-uris", node(0)}};
    std::string answer = R"({"status": 200, "content_type": "application/octet-stream", )"
                         R"("body_b64": ")" +
                         test::base64Of(hosted::test::makeConfig(served), false) + "\"}";
    ASSERT_TRUE(fake->bootstrapSet(0, test::kBootstrapPath,
                                   "{\"0\": " + answer + ", \"1\": " + answer + "}"));
    ASSERT_TRUE(fake->discoverySet(
        "/init", "{\"discovery\": {\"dsy/service-uri\": \"" + fake->url(0, "/dsy") + "\"}}"));
    ASSERT_TRUE(fake->discoverySet(
        "/dsy", "{\"rendezvous\": {\"dsy/service-uri\": \"" + fake->url(0, "/rdv") + "\"}}"));
  }
  void makeModule() {
    module = std::make_unique<SModuleCloudAccess>(&core, access);
    module->setLinkFactory(&links);
  }
  // Lets the loop run without moving the clock.
  void passes(int n = 3) {
    for (int i = 0; i < n; i++) loop.processEvents(0);
  }
  // Fires the armed retry timer by moving the test clock to it.
  void fireRetry() {
    ASSERT_TRUE(module->retryTimer().isArmed());
    test::TestClock::advance(module->retryTimer().getRemaining() + 1);
    passes();
  }
  void fail(const char* code) {
    module->rendezvousFailed(
        nullptr, hosted::HostedException(hosted::HostedException::kRendezvous, code, nullptr), 0);
  }
  int ceilingMs() { return int(join->joinMgr().capsClient()->maxRetrySecs()) * 1000; }
  std::string eventAttr(const char* attr) {
    const score::StatusDb::Node* n = events.findNode("CloudAccess");
    const char* v = n ? n->getAttr(attr) : nullptr;
    return v ? v : "(none)";
  }

  loc::LocaleSetter locale{"en_US"};
  std::optional<test::ScopedConfigDirs> configDirs;
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc uiIpc{nullptr, "Ui"};
  score::StatusDb info{"Info", &serverIpc, false};
  score::StatusEventDb events{&serverIpc, false};
  Acceptor acceptor;
  score::TestCore core;
  std::unique_ptr<score::SFeatureManager> features;
  SFeatureCloudJoin* join = nullptr;
  smisc::FeatureRsaKeyFile* rsaKey = nullptr;
  SFeatureCloudAccess* access = nullptr;
  std::unique_ptr<SModuleCloudJoin> joinModule;
  hosted::test::StubLinks links;
  hosted::test::FakeRendezvous rdv{*fake, "/rdv"};
  std::unique_ptr<SModuleCloudAccess> module;
};

// The first listen happens on the first loop pass and reaches the fake's
// Rendezvous service; `AllowCloudRfb` off stops it without a pending retry,
// and on again listens at once. What the listener accepts is tagged.
TEST_F(CloudAccessTest, ListensOnTheFirstPassWhileAllowed) {
  makeModule();
  EXPECT_EQ(module->listener(), nullptr);
  passes();
  ASSERT_NE(module->listener(), nullptr);
  EXPECT_EQ(std::string(module->displayName().c_str()),
            "[" + std::string(join->joinMgr().creds()->data().serverId.c_str()) + "]");
  EXPECT_FALSE(module->retryTimer().isArmed());
  ASSERT_TRUE(runUntil([&] { return !rdv.polls().empty(); }));
  EXPECT_EQ(module->rendezvousState(), 1);

  // Only a connection the desktop user is asked about goes without a login.
  struct Case {
    std::vector<const char*> given;
    std::vector<std::string> accepted;
  } cases[] = {
      {{"requiresPsk", "requiresAuth"}, {"CloudAccess", "requiresAuth", "requiresPsk"}},
      {{"requiresPsk"}, {"CloudAccess", "requiresAuth", "requiresPsk"}},
      {{"requiresQuery", "skipAuth", "vessin"},
       {"CloudAccess", "requiresQuery", "skipAuth", "vessin"}},
  };
  for (const Case& c : cases) {
    auto* io = new hosted::test::StubIo(&links.events);
    for (const char* f : c.given) io->addFlag(f);
    module->ioAccept(io);
    EXPECT_EQ(acceptor.flags, c.accepted);
  }

  {
    ParamText off(allowCloudRfbParam(), "0");
    module->configChanged(&core);
    EXPECT_EQ(module->listener(), nullptr);
    EXPECT_FALSE(module->retryTimer().isArmed());
    EXPECT_TRUE(module->displayName().isNull());
    EXPECT_FALSE(module->isCloudAccessEnabled());
  }
  module->configChanged(&core);
  EXPECT_NE(module->listener(), nullptr);
}

// Failures retry after 5 s doubling up to the ceiling, back to 5 s once
// listening stayed up and polled for a minute; a duplicate principal waits
// the whole ceiling with its warning; a stale principal waits for the
// renewed credentials with no timer.
TEST_F(CloudAccessTest, FailuresRetryWithABackoff) {
  makeModule();
  passes();
  ASSERT_NE(module->listener(), nullptr);
  ASSERT_GE(ceilingMs(), 10000);

  fail("Network");
  EXPECT_EQ(module->listener(), nullptr);
  EXPECT_EQ(module->retryTimer().getInterval(), 5000);
  ASSERT_STREQ(module->lastError()->code(), "Network");
  EXPECT_NE(eventAttr("title"), "(none)");
  fireRetry();
  ASSERT_NE(module->listener(), nullptr);
  EXPECT_EQ(module->lastError(), nullptr);
  fail("HTTPInternalServerError");
  EXPECT_EQ(module->retryTimer().getInterval(), 10000);
  fireRetry();
  ASSERT_NE(module->listener(), nullptr);

  // A minute of successful polls.
  module->rendezvousPolled();
  test::TestClock::advance(61 * plat::kTimeUnitsPerSec);
  fail("RDVServerUnavailable");
  EXPECT_EQ(module->retryTimer().getInterval(), 5000);
  EXPECT_NE(eventAttr("description").find("Hosted Rendezvous error"), std::string::npos)
      << eventAttr("description");
  EXPECT_EQ(eventAttr("resolver"), "(none)");
  // The error is over once the next listener got past locating its server.
  fireRetry();
  module->rendezvousStateChanged(nullptr, 1);
  EXPECT_EQ(eventAttr("title"), "(none)");

  fail(hosted::kCodeRdvDuplicatePrincipal);
  EXPECT_EQ(module->retryTimer().getInterval(), ceilingMs());
  EXPECT_EQ(eventAttr("recovery"), "1");
  EXPECT_EQ(eventAttr("resolver"), "SModuleCloudJoin");
  // The user's refresh does not wait for the timer.
  EXPECT_TRUE(module->refreshNow());
  ASSERT_NE(module->listener(), nullptr);
  EXPECT_FALSE(module->refreshNow());

  fail("HTTPUnauthorized");
  EXPECT_EQ(module->listener(), nullptr);
  EXPECT_FALSE(module->retryTimer().isArmed());
  EXPECT_EQ(join->joinMgr().status(), JoinStatus::Principal);
  passes();
  EXPECT_EQ(module->listener(), nullptr);
}

// Each listening attempt has its own client, Discovery cache and offer
// manager over the one shared context; the listener polls under the
// context's principal until it is deleted.
TEST_F(CloudAccessTest, ListenersShareOnlyTheContext) {
  hosted::test::RendezvousOwner owner;
  auto a = std::make_unique<HostedListener>(join->joinMgr().context(), &access->offerCallback(),
                                            &owner, 5u, &owner, &links);
  HostedListener b(join->joinMgr().context(), &access->offerCallback(), &owner, 4u, nullptr,
                   &links);
  EXPECT_EQ(a->client()->context().get(), b.client()->context().get());
  EXPECT_NE(a->client().get(), b.client().get());
  EXPECT_NE(a->discovery().get(), b.discovery().get());
  EXPECT_NE(a->offerManager().get(), b.offerManager().get());
  EXPECT_EQ(a->allowedTypes(), 5u);
  EXPECT_EQ(b.allowedTypes(), 4u);
  a->setAcceptor(&acceptor);
  ASSERT_TRUE(runUntil([&] { return !rdv.polls().empty() || !owner.failures.empty(); }));
  EXPECT_TRUE(owner.failures.empty()) << owner.failures[0];
  a.reset();
  EXPECT_TRUE(owner.failures.empty());
}

TEST(CloudConnTypes, FollowTheParametersAndTheUdpRelayFeature) {
  struct Case {
    const char* types;  // null: the default
    const char* allowRelay;
    uint32_t withUdpRelay, withoutUdpRelay;
  } cases[] = {
      {nullptr, "1", 7, 5},
      {nullptr, "0", 1, 1},
      {"TcpRelay", "0", 0, 0},
      {" TcpRelay ,\tPeerToPeer ", "1", 5, 5},
      {"peertopeer,UdpRelay", "1", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types ? c.types : "(default)");
    std::unique_ptr<ParamText> types;
    if (c.types) types = std::make_unique<ParamText>(cloudConnTypesParam(), c.types);
    ParamText relay(allowCloudRelayParam(), c.allowRelay);
    EXPECT_EQ(effectiveCloudConnTypes(true), c.withUdpRelay);
    EXPECT_EQ(effectiveCloudConnTypes(false), c.withoutUdpRelay);
  }
}

// A change of the effective types resets the running listener once; a value
// set again, or a change while not listening, resets nothing.
TEST_F(CloudAccessTest, ConnectionTypeChangesResetTheListenerOnce) {
  makeModule();
  passes();
  ASSERT_NE(module->listener(), nullptr);
  EXPECT_EQ(module->listener()->allowedTypes(), 5u);

  access->setUdpRelay(true);
  EXPECT_EQ(module->listener(), nullptr);
  EXPECT_TRUE(module->retryTimer().isArmed());
  passes();
  ASSERT_NE(module->listener(), nullptr);
  EXPECT_EQ(module->listener()->allowedTypes(), 7u);

  HostedListener* running = module->listener();
  ParamText types(cloudConnTypesParam(), hosted::kAllConnTypesText);
  EXPECT_EQ(module->listener(), running);

  ASSERT_TRUE(
      plat::Configuration::global().set("_HostedDirectOffer", "0", plat::kPriorityPreference));
  EXPECT_EQ(module->listener(), nullptr);
  passes();
  ASSERT_NE(module->listener(), nullptr);
  EXPECT_EQ(module->listener()->allowedTypes(), 4u);
  running = module->listener();
  ParamText relay(allowCloudRelayParam(), "0");
  passes();
  ASSERT_NE(module->listener(), nullptr);
  EXPECT_NE(module->listener(), running);
  EXPECT_EQ(module->listener()->allowedTypes(), 0u);

  // Not listening: the next start takes the value.
  ParamText off(allowCloudRfbParam(), "0");
  module->configChanged(&core);
  access->setUdpRelay(false);
  EXPECT_FALSE(module->retryTimer().isArmed());
}

// The service's refresh actions: the offered data names "directory-refresh";
// that action renews the credentials at the directory, also when a later
// element is bad.
TEST_F(CloudAccessTest, RefreshActionsAreCarriedOut) {
  makeModule();
  passes();
  plat::MBuf<unsigned char> offered;
  module->getRefreshOfferData(offered);
  hosted::BedReader reader(offered.length(), offered.data());
  hosted::BedPtr top = hosted::decodeBed(reader, nullptr, true);
  hosted::BedMap& entry = top->asMap().get("any/parameters").asSeq().at(0).asMap();
  EXPECT_EQ(std::string(entry.get("any/name").asString().value.c_str()), "actions");
  EXPECT_EQ(std::string(entry.get("any/value").asString().value.c_str()), "directory-refresh");

  hosted::BedMap refresh;
  auto* params = new hosted::BedSeq;
  auto* action = new hosted::BedMap;
  action->setString("any/name", "action");
  action->setString("any/value", "directory-refresh");
  params->append(action);
  auto* bad = new hosted::BedMap;
  bad->setInt("any/name", 7);
  params->append(bad);
  refresh.set("any/parameters", hosted::BedPtr(params));
  std::string path = "/node0/directory/1.0/servers/" +
                     std::string(join->joinMgr().creds()->data().serverId.c_str());
  size_t before = requests(path).size();
  module->refreshRequested(hosted::encodeBed(refresh));
  ASSERT_TRUE(runUntil([&] { return requests(path).size() > before; }));
}

// The RA4 pre-shared-key suites exist exactly while the feature is enabled,
// which follows the join feature.
TEST_F(CloudAccessTest, PskSuitesExistExactlyWhileEnabled) {
  rfbsec::SCipherFactoryMgr* suites = smisc::cipherRegistry(features.get());
  ASSERT_NE(suites, nullptr);
  io::IoFlag psk;
  psk.insert(plat::String("requiresPsk"));
  auto offered = [&] {
    std::vector<int> out;
    for (int suite : {0x0602, 0x0703, 0x0f03})
      if (suites->findFactory(suite, psk)) out.push_back(suite);
    return out;
  };
  EXPECT_TRUE(offered().empty());
  join->setEnabled(true);
  access->setEnabled(true);
  EXPECT_EQ(offered(), (std::vector<int>{0x0602, 0x0703, 0x0f03}));
  join->setEnabled(false);
  EXPECT_FALSE(access->isEnabled());
  EXPECT_TRUE(offered().empty());
  join->setEnabled(true);
  EXPECT_EQ(offered().size(), 3u);
  access->setEnabled(false);
  EXPECT_TRUE(offered().empty());
}

// What the user interface receives from the module of a joined server while
// it listens, warns of a "None" flow, waits after a duplicate principal and
// stops with `AllowCloudRfb`: through a peer on the channel "Ui".
TEST_F(CloudAccessTest, StatusReachesTheUserInterface) {
  test::CloudStatusPeer peer(&uiIpc);
  // What the core-status module publishes.
  score::StatusDb::Owner base(&info);
  for (const char* path : {"Dlg", "Dlg/Conn", "Dlg/ConnOther", "Dgn"})
    base.addNode(path, 0, false).publish();
  joinModule->updateStatus(&core);
  const SCredentialsData& d = join->joinMgr().creds()->data();
  std::string id = d.serverId.c_str();
  std::string connected = "Connection: connected as \"" + id + "\"";
  // The user interface's traffic keeps every pass short: the clock stays,
  // or the fetches before the first poll would time out.
  auto listened = [&] {
    return runUntil([&] { return peer.text("Dgn/Cloud/Connection") == connected; }, 0);
  };

  makeModule();
  passes();
  ASSERT_NE(module->listener(), nullptr);
  ASSERT_TRUE(listened()) << peer.text("Dgn/Cloud/Connection");
  EXPECT_EQ(peer.connected, 1);
  EXPECT_EQ(peer.serverId, id);
  EXPECT_EQ(peer.text("Dlg/Conn/Cloud"), d.serverName.c_str());
  ASSERT_EQ(std::string(d.team.name.c_str()).find_first_of("<>&\"'"), std::string::npos);
  EXPECT_EQ(peer.text("Dlg/Conn/Cloud", "detailHtml"),
            "Belonging to <b>" + std::string(d.team.name.c_str()) + "</b>");
  EXPECT_EQ(peer.text("Dlg/ConnOther/Cloud"), "[" + id + "]");
  EXPECT_EQ(peer.info.findNode("Dlg/ConnCloudHints"), nullptr);
  EXPECT_EQ(peer.event("PasswordEmpty"), "(none)");

  // A "None" flow only warns: the listener stays.
  ParamText none(svr::authenticationParam(), "None");
  HostedListener* running = module->listener();
  module->updateStatus(&core);
  settle();
  EXPECT_EQ(peer.event("PasswordEmpty"), "2");
  EXPECT_EQ(module->listener(), running);

  fail(hosted::kCodeRdvDuplicatePrincipal);
  settle();
  EXPECT_EQ(peer.text("Dgn/Cloud/Connection"),
            "Connection: disconnected due to conflict, retrying after " +
                std::to_string(ceilingMs() / 1000) + "s...");
  EXPECT_EQ(peer.connected, 0);
  EXPECT_EQ(peer.serverId, id);
  EXPECT_EQ(peer.text("Dlg/ConnOther/Cloud"), "");
  EXPECT_EQ(peer.event("CloudAccess"), "1");
  EXPECT_EQ(peer.event("PasswordEmpty"), "2");

  // The user's refresh listens again, and says so.
  ASSERT_TRUE(module->refreshNow());
  ASSERT_TRUE(listened()) << peer.text("Dgn/Cloud/Connection");
  EXPECT_EQ(peer.connected, 1);
  // Only the listening problem is over.
  EXPECT_EQ(peer.event("CloudAccess"), "(none)");
  EXPECT_EQ(peer.event("PasswordEmpty"), "2");

  {
    ParamText off(allowCloudRfbParam(), "0");
    module->configChanged(&core);
    module->updateStatus(&core);
    settle();
    EXPECT_EQ(peer.text("Dgn/Cloud/Connection"), "Connection: not connected");
    EXPECT_EQ(peer.info.findNode("Dlg/Conn/Cloud"), nullptr);
    EXPECT_EQ(peer.info.findNode("Dlg/ConnOther/Cloud"), nullptr);
    EXPECT_EQ(peer.info.findNode("Dlg/ConnCloudHints"), nullptr);
    EXPECT_EQ(peer.event("PasswordEmpty"), "(none)");
    EXPECT_EQ(peer.connected, 1);
  }
  module.reset();
  settle();
  EXPECT_EQ(peer.info.findNode("Dgn/Cloud/Connection"), nullptr);
}

// "NoPskSecTypes" asks the feature manager's own cipher suites: while the
// server offers some security but no pre-shared-key suite (the feature
// switched off), the warning shows; without any security it does not.
TEST_F(CloudAccessTest, MissingPskSuitesShowTheirWarning) {
  test::CloudStatusPeer peer(&uiIpc);
  auto* verifiers = new smisc::FeatureUserPasswdVerifier(features.get());
  auto* none = new smisc::FeatureSecurityNone(features.get(), verifiers);
  ParamText types(svr::securityTypesParam(), "None");
  join->setEnabled(true);
  makeModule();
  struct Case {
    bool security, suites;
    const char* shown;
  } cases[] = {
      {true, true, "(none)"},
      {true, false, "2"},
      {false, false, "(none)"},
      {true, true, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.security ? "security" : "none") + (c.suites ? ", psk" : ""));
    none->setEnabled(c.security);
    access->setEnabled(c.suites);
    ASSERT_EQ(features->hasSecurity(), c.security);
    module->updateStatus(&core);
    settle();
    EXPECT_EQ(peer.event("NoPskSecTypes"), c.shown);
  }
}

}  // namespace
}  // namespace hostedremoteaccess
