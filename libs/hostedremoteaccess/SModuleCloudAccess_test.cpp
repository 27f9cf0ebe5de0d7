// The cloud access module of one test core, joined to the fake cloud: the
// listener it keeps at the fake Rendezvous service, its retries on the test
// clock, the allowed connection types and the pre-shared-key suites of its
// feature.
#include "libs/hostedremoteaccess/SModuleCloudAccess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/os/PowerMonitor.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rfbsec/SCipherFactory.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "libs/hosted/AuditTestUtil_test.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/FakeRelay_test.h"
#include "libs/hosted/HostedConnType.h"
#include "libs/hosted/HostedDiscovery.h"
#include "libs/hosted/HostedIo.h"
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
#include "libs/hostedremoteaccess/CoreServer_test.h"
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
#include "tools/refviewer/RelayClient.h"
#include "tools/refviewer/TcpConnect.h"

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
    links.offers = &access->offerCallback();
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

// A failure the listener reports from inside its own reply handling: the
// module lets go of it there, waits the whole ceiling for a duplicate
// principal, and the failed listener goes on a later pass (sanitizer build).
TEST_F(CloudAccessTest, AFailureReportedFromInsideTheListener) {
  makeModule();
  passes();
  ASSERT_TRUE(runUntil([&] { return rdv.polls().size() == 1; }));
  ASSERT_TRUE(rdv.release(R"({"status": 409})"));
  ASSERT_TRUE(runUntil([&] { return module->lastError() != nullptr; }, 0));
  EXPECT_STREQ(module->lastError()->code(), hosted::kCodeRdvDuplicatePrincipal);
  EXPECT_EQ(module->listener(), nullptr);
  EXPECT_EQ(module->retryTimer().getInterval(), ceilingMs());
  passes();
  EXPECT_TRUE(module->refreshNow());
  ASSERT_NE(module->listener(), nullptr);
  ASSERT_TRUE(runUntil([&] { return rdv.polls().size() == 2; }));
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

// A configuration change tells the offers the server's authentication
// setting and platform word: the application data of the next offer, as the
// fake Rendezvous service captured it, carries both.
TEST_F(CloudAccessTest, OffersCarryTheAuthenticationSettingOfTheLastChange) {
  // The server key is made on first use: a small one, quickly.
  struct SmallKeys {
    int before = crypto::rsaModulusBits();
    SmallKeys() { crypto::setRsaModulusBits(512); }
    ~SmallKeys() { crypto::setRsaModulusBits(before); }
  } smallKeys;
  makeModule();
  passes();
  ASSERT_TRUE(runUntil([&] { return !rdv.polls().empty(); }));
  ParamText auth(svr::authenticationParam(), "SystemAuth");
  module->configChanged(&core);
  ASSERT_NE(module->listener(), nullptr);
  ASSERT_TRUE(runUntil([&] { return !rdv.polls().empty(); }));
  int64_t id = rdv.connect();
  ASSERT_GE(id, 0);
  // No clock jumps while the key is made: the offer would expire.
  plat::SharedPtr<plat::JsonObject> offer;
  ASSERT_TRUE(runUntil([&] { return bool(offer = rdv.offer(id)); }, 0));
  auto data = offer->getOptional("any/application-data");
  ASSERT_TRUE(data);
  plat::MBuf<unsigned char> bytes;
  ASSERT_TRUE(
      plat::base64Decode(plat::jsonAsObject(data)->get("$bytes")->asString().c_str(), &bytes));
  hosted::BedReader reader(bytes.length(), bytes.data());
  hosted::BedPtr block = hosted::decodeBed(reader, nullptr, true);
  EXPECT_STREQ(block->asMap().get("authParam").asString().value.c_str(), "SystemAuth");
  EXPECT_STREQ(block->asMap().get("authSysName").asString().value.c_str(), "UNIX");
  EXPECT_EQ(block->asMap().get(hosted::kRfbPskKey).asOpaque().value.length(),
            hosted::kRfbPskLength);
}

// The clocks the resume monitor reads: the wall clock jumps ahead of the
// monotonic one as after a suspend.
plat::Time gMonitorWall = 0;
plat::Time monitorWall() {
  return gMonitorWall;
}
plat::Time monitorMono() {
  return 0;
}

// After a resume the listening module drops its poll and polls again after
// 10 s; a module that does not listen is not told and logs nothing.
TEST_F(CloudAccessTest, AResumeFromSuspendPollsAgainAfterTenSeconds) {
  iotest::ScopedLog log("SModuleCloudAccess:iotest:100");
  struct Clocks {
    Clocks() { os::PowerMonitor::setClocks(&monitorWall, &monitorMono); }
    ~Clocks() { os::PowerMonitor::setClocks(nullptr, nullptr); }
  } clocks;
  gMonitorWall = 0;
  makeModule();
  passes();
  ASSERT_NE(module->listener(), nullptr);
  ASSERT_TRUE(runUntil([&] { return rdv.polls().size() == 1; }));
  const auto& listed = os::PowerMonitor::getCallbacks();
  ASSERT_NE(std::find(listed.begin(), listed.end(), module.get()), listed.end());
  // A fresh reference on the test's clocks.
  os::PowerMonitor::start();
  EXPECT_FALSE(os::PowerMonitor::checkNow());

  gMonitorWall += 60 * plat::kTimeUnitsPerSec;
  EXPECT_TRUE(os::PowerMonitor::checkNow());
  EXPECT_EQ(iotest::CaptureDest::instance().count("SModuleCloudAccess", "Resuming ..."), 1);
  // The held poll is dropped; the next one goes 10 s later, on the clock
  // of the loop alone (no jumps while waiting).
  test::TestClock::advance(9900 * plat::kTimeUnitsPerMs);
  for (int i = 0; i < 10; i++) loop.processEvents(20);
  EXPECT_EQ(rdv.polls().size(), 1u) << "not before 10 s";
  test::TestClock::advance(200 * plat::kTimeUnitsPerMs);
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return rdv.polls().size() == 2; }));

  ParamText off(allowCloudRfbParam(), "0");
  module->configChanged(&core);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), module.get()), listed.end());
  gMonitorWall += 60 * plat::kTimeUnitsPerSec;
  os::PowerMonitor::checkNow();
  EXPECT_EQ(iotest::CaptureDest::instance().count("SModuleCloudAccess", "Resuming ..."), 1);
}

// The module in a core with a real RFB server on the test's loop.
class CloudAccessServerTest : public CloudAccessTest {
 protected:
  void SetUp() override {
    CloudAccessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rfb.start(core);
  }
  void TearDown() override {
    module.reset();
    server.reset();
    for (int fd : viewerFds) ::close(fd);
    for (int i = 0; i < 10; i++) loop.processEvents(10);
    CloudAccessTest::TearDown();
  }
  // "peer | local" of every connection the server holds.
  std::vector<std::string> clients() {
    std::vector<std::string> out;
    for (svr::SConn* c : server->getClients())
      out.push_back(std::string(c->getIo()->peerEndpoint()) + " | " + c->getIo()->myEndpoint());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The conn-success events the fake's audit sink received.
  size_t successReports() {
    size_t n = 0;
    for (const hosted::test::FakeRequest& r : hosted::test::auditPuts(*fake))
      for (const auto& [k, v] : hosted::test::fakePairs(r))
        n += k == "event" && v == "conn-success-v1";
    return n;
  }

  test::CoreServer<> rfb;
  std::unique_ptr<svr::SServerRfb>& server = rfb.server;
  std::vector<int> viewerFds;
};

// "end-connection" from the service closes the one connection whose peer
// and own names match the ids, with the session-closed reason; without a
// "server-id" it closes every connection. Polling goes on after each.
TEST_F(CloudAccessServerTest, EndConnectionClosesExactlyTheMatchingSession) {
  iotest::ScopedLog log("Connections:iotest:100,SModuleCloudAccess:iotest:100");
  makeModule();
  passes();
  ASSERT_TRUE(runUntil([&] { return rdv.polls().size() == 1; }));
  // A cloud connection's own endpoint is named by the server's id, its peer
  // endpoint by the viewer's principal.
  const std::pair<const char*, const char*> names[] = {
      {"[tvqcloud:v1]:1", "[s1]"},
      {"[tvqcloud:v2]:1", "[s1]"},
      {"[tvqcloud:v1]:1", "[s2]"},
      {"[tvqcloud:v1]", "[s1]"},
  };
  for (const auto& [peer, local] : names) {
    int fds[2];
    iotest::socketPair(fds);
    server->addClient(new svr::test::NamedFdIo(fds[0], peer, local));
    viewerFds.push_back(fds[1]);
  }
  ASSERT_EQ(clients().size(), 4u);

  ASSERT_TRUE(rdv.refresh(R"({"action": "end-connection", "viewer-id": "v1", "server-id": "s1"})"));
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return clients().size() == 3; }));
  EXPECT_EQ(clients(), (std::vector<std::string>{"[tvqcloud:v1] | [s1]", "[tvqcloud:v1]:1 | [s2]",
                                                 "[tvqcloud:v2]:1 | [s1]"}));
  EXPECT_EQ(iotest::CaptureDest::instance().count(
                "Connections", "([SessionClosed] Session terminated by Korvane Services)"),
            1);
  EXPECT_EQ(iotest::CaptureDest::instance().count("SModuleCloudAccess",
                                                  "Received action to end a connection"),
            1);
  ASSERT_TRUE(runUntil([&] { return rdv.polls().size() == 3; })) << "polling goes on";

  ASSERT_TRUE(rdv.refresh(R"({"action": "end-connection", "viewer-id": "v2"})"));
  ASSERT_TRUE(iotest::runUntil(loop, [&] { return clients().empty(); }));
  ASSERT_NE(module->listener(), nullptr);
}

// The owner of a brokered connection that hands it to the RFB server.
struct ToServer : hosted::HostedIoCallback {
  void offerReady(hosted::HostedIo*, bool, int) override {}
  void appDataReply(hosted::HostedIo*, rdr::Bytes) override {}
  void requestRelay(hosted::HostedIo*) override {}
  void connectionFailed(hosted::HostedIo* c, const hosted::HostedException& e) override {
    failure = e.str();
    c->shutdown(false, false);
  }
  void connectionReady(hosted::HostedIo* c) override { server->addClient(c); }
  svr::SServerRfb* server = nullptr;
  std::string failure;
};

// A brokered connection through the fake data relay, carrying a real
// session of the reference viewer: the success report goes out once the
// server counts the viewer as connected (state 3), once; a viewer that
// leaves before that is never reported.
TEST_F(CloudAccessServerTest, TheSuccessReportGoesOutAtTheConnectedState) {
  hosted::test::FakeRelay relay(R"({"s-1": {"secret": "pw"}, "s-2": {"secret": "pw"}})");
  ASSERT_TRUE(relay.ok());
  makeModule();
  passes();
  ASSERT_TRUE(runUntil([&] { return rdv.polls().size() == 1; }));
  ASSERT_NE(module->listener(), nullptr);
  ToServer owner;
  owner.server = server.get();
  const plat::MBuf<unsigned char> loopback(reinterpret_cast<const unsigned char*>("\x7f\0\0\x01"),
                                           4);

  // Set once the report has reached the sink: the connection's end would
  // abandon a report still on its way.
  std::atomic<bool> reported{false};
  // The viewer joins first, so that it has the relay's start before the
  // server's first bytes arrive; `session` runs on its own thread.
  auto answers = [&] {
    size_t n = 0;
    for (const std::string& l : relay.log()) n += l.rfind("answer ", 0) == 0;
    return n;
  };
  auto run = [&](const char* id, const std::function<void(int fd)>& session) {
    size_t before = answers();
    std::atomic<bool> done{false};
    std::string error;
    std::thread viewer([&] {
      try {
        int fd = refviewer::connectTcp("127.0.0.1:" + std::to_string(relay.port()), 5000);
        refviewer::RelayClient::join(fd, id, "pw", {});
        session(fd);
      } catch (std::exception& e) {
        error = e.what();
      } catch (plat::Exception& e) {
        error = e.str();
      }
      done = true;
    });
    EXPECT_TRUE(iotest::runUntil(loop, [&] { return answers() > before || done; }));
    JoinMgr& m = join->joinMgr();
    auto* c = new hosted::HostedIo(
        m.context(), &owner, nullptr, m.sharedClient(), module->listener()->discovery(),
        plat::SharedPtr<hosted::OfferManager>(new hosted::test::StubOfferManager), "server-p",
        "biz-1", hosted::kConnTcpRelay, hosted::kConnTcpRelay);
    c->setPeerIdentity("viewer-p", nullptr);
    // The plain session of the test: no encryption is asked for here.
    c->flags.erase(plat::String("requiresEnc"));
    c->startDataRelay(hosted::test::relayChannel(loopback, relay.port(), id, "pw"), {});
    EXPECT_TRUE(iotest::runUntil(
        loop,
        [&] {
          if (!reported && successReports() > 0) reported = true;
          return done.load();
        },
        30000, 20));
    viewer.join();
    EXPECT_TRUE(iotest::runUntil(loop, [&] { return server->getClients().empty(); }));
    return error;
  };

  EXPECT_EQ(run("s-1",
                [&](int fd) {
                  refviewer::Viewer v(fd, true);
                  v.setTimeoutMs(10000);
                  refviewer::ViewerOptions o;
                  v.handshake(o);
                  svr::test::roundTrip(v);
                  plat::Time end = plat::getMonoTime() + 20 * plat::kTimeUnitsPerSec;
                  while (!reported && plat::getMonoTime() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }),
            "");
  EXPECT_EQ(owner.failure, "");
  EXPECT_TRUE(reported) << "while the viewer was connected";

  // Gone after the version exchange, before any login.
  EXPECT_EQ(run("s-2",
                [](int fd) {
                  char version[12];
                  size_t got = 0;
                  while (got < sizeof version) {
                    ssize_t n = ::read(fd, version + got, sizeof version - got);
                    if (n <= 0) break;
                    got += size_t(n);
                  }
                  ::close(fd);
                }),
            "");
  for (int i = 0; i < 20; i++) loop.processEvents(20);
  EXPECT_EQ(successReports(), 1u);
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
