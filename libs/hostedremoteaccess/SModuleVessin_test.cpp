// The Vessin module in a server core with a real RFB server, joined to the
// fake directory; the test plays the user interface on the channel "Ui":
// one-time codes from the directory, and the desktop user's answer deciding
// about each viewer that came with a code.
#include "libs/hostedremoteaccess/SModuleVessin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "kqcore/libs/svr/SvrMessages.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"
#include "libs/hostedremoteaccess/CloudPackage_test.h"
#include "libs/hostedremoteaccess/PackageFixture_test.h"
#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"
#include "libs/hostedremoteaccess/SFeatureVessin.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/SModuleQueryConnect.h"
#include "libs/smisc/ScopedArg_test.h"
#include "libs/smisc/SmiscMessages.h"

namespace hostedremoteaccess {
namespace {

using smisc::ScopedArg;

// The user interface's end of "Ui": what the server sent it.
struct VessinUiSide : io::MsgIpc::Reader {
  explicit VessinUiSide(io::MsgIpc* channel) {
    ipc = channel;
    for (const char* n :
         {"vessinGenerateResult", "vessinQuery", "vessinQueryCancel", "vessinInboundEnableChanged"})
      channel->addReader(n, this);
  }
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    std::string n = name;
    if (n == "vessinGenerateResult") {
      results.push_back(in.readString8(true).c_str());
    } else if (n == "vessinQuery") {
      std::string user = in.readString8(true).c_str();
      queries.push_back(user + "|" + in.readString8(true).c_str());
      numbers.push_back(in.atEnd() ? 0 : in.readU32());
    } else if (n == "vessinQueryCancel") {
      cancels++;
    } else {
      int value = in.readU8();
      inbound.push_back(std::to_string(value) + std::to_string(in.readU8()));
    }
    return true;
  }
  void generate() { ipc->writeMsg("vessinGenerate").endMsg(true); }
  // Answers the last question asked, or the one numbered so.
  void answer(const char* perms, bool timedOut) { answerTo(numbers.back(), perms, timedOut); }
  void answerTo(uint32_t number, const char* perms, bool timedOut) {
    rdr::FramedOutStream& os = ipc->writeMsg("vessinQueryResult");
    os.writeString8(perms);
    os.writeU8(timedOut ? 1 : 0);
    os.writeU32(number);
    os.endMsg(true);
  }
  std::vector<std::string> results, queries, inbound;
  std::vector<uint32_t> numbers;
  int cancels = 0;
};

class VessinModuleTest : public test::PackageFixture {
 protected:
  void SetUp() override {
    test::PackageFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(test::serveDirectoryList(*fake, node(0)));
    smisc::registerTranslations();
    kqauth::test::useEnglishAndAllLetters();
    // Viewers log in with a password; one that came with a code skips the
    // login (the reverse-connection list) and is asked about instead.
    registry.secTypes = {2};
    registry.skipAuthSecTypes = {1};
    sessions.perms = "skpc";
    server =
        std::make_unique<svr::SServerRfb>("desk", &desktop, &registry, nullptr, nullptr, false);
    core.server = server.get();
    core.uiIpc = &serverIpc;
  }
  void TearDown() override {
    viewers.clear();
    if (features) features->addCore(&core, false);
    features.reset();
    server.reset();
    settle();
    test::PackageFixture::TearDown();
  }

  void makeFeatures() {
    features = std::make_unique<score::SFeatureManager>();
    cloudJoin = new SFeatureCloudJoin(features.get());
    queryFeature = new smisc::SFeatureQueryConnect(features.get());
    vessinFeature = new SFeatureVessin(features.get(), cloudJoin, queryFeature);
    features->addCore(&core, true);
    // Switched on in list order, as the feature list does.
    queryFeature->setEnabled(true);
    vessinFeature->setEnabled(true);
    module = static_cast<SModuleVessin*>(vessinFeature->findModule(&core));
    ASSERT_NE(module, nullptr);
    cloudJoin->serverStarted();
  }
  void connectUi() {
    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    uiIpc.ioAccept(new io::FdIo(fds[1], true, false));
    module->uiConnected(true);
  }
  void join() {
    CredentialsStore store(&getCloudStore(false), false);
    registerServer(store);
    cloudJoin->reload();
    settle();
    ASSERT_TRUE(cloudJoin->joinMgr().creds() && cloudJoin->joinMgr().creds()->isJoined());
  }
  std::string serverId() { return cloudJoin->joinMgr().creds()->data().serverId.c_str(); }
  std::string codePath() { return "/node0/directory/1.0/servers/" + serverId() + "/code"; }
  // The codes the fake handed out, in order.
  std::vector<std::string> issuedCodes() {
    std::vector<std::string> out;
    auto reply = fake->control("{\"op\": \"directory_codes\"}");
    if (!reply) return out;
    for (const auto& e : plat::jsonAsObject(reply)->getArray("codes")->elements())
      out.push_back(e->asArray().get(1)->asString().c_str());
    return out;
  }
  bool runFor(const std::function<bool()>& done, int ms = 30000) {
    return iotest::runUntil(loop, done, ms, 5);
  }

  // A viewer that came with a code, handshaking on a worker thread: "" when
  // admitted, else the server's close text.
  std::future<std::string> vessinViewer(bool withCode = true) {
    int fds[2];
    iotest::socketPair(fds);
    auto* io = new svr::test::NamedFdIo(fds[0], "viewer", "local");
    if (withCode)
      for (const char* f : {"requiresQuery", "skipAuth", "vessin"}) io->addFlag(f);
    server->addClient(io);
    viewers.push_back(std::make_unique<refviewer::Viewer>(fds[1], true));
    refviewer::Viewer* v = viewers.back().get();
    v->setTimeoutMs(30000);
    return svr::test::handshakeAsync(v);
  }
  std::string finish(std::future<std::string>& f) {
    runFor([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return f.get();
  }
  // The session's rights as an answer of `perms` leaves them.
  std::string restricted(const char* perms) {
    kqauth::Permissions p(sessions.perms.c_str());
    p.restrictTo(kqauth::Permissions(perms));
    return p.toString();
  }
  std::string admittedPerms() {
    std::vector<svr::SConn*> conns = server->getAuthenticatedClients();
    if (conns.empty()) return "(none)";
    return conns.back()->getSessionWithPerms()->getPermissions().toString();
  }

  loc::LocaleSetter locale{"en_US"};
  svr::test::FakeDesktop desktop;
  svr::test::TestSessions sessions;
  rfbsec::SSecTypeFactoryMgr registry;
  rfbsec::SSecTypeNoneFactory none{&registry, &sessions};
  std::unique_ptr<svr::SServerRfb> server;
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc uiIpc{nullptr, "Ui"};
  VessinUiSide ui{&uiIpc};
  score::TestCore core;
  std::unique_ptr<score::SFeatureManager> features;
  SFeatureCloudJoin* cloudJoin = nullptr;
  smisc::SFeatureQueryConnect* queryFeature = nullptr;
  SFeatureVessin* vessinFeature = nullptr;
  SModuleVessin* module = nullptr;
  std::vector<std::unique_ptr<refviewer::Viewer>> viewers;
};

// Not joined, the answer comes at once and nothing goes to the directory;
// joined, the directory's code; two requests in a row give one answer, the
// second request's.
TEST_F(VessinModuleTest, CodeComesFromTheDirectoryOnlyOnceJoined) {
  makeFeatures();
  connectUi();
  ui.generate();
  ASSERT_TRUE(runFor([&] { return !ui.results.empty(); }));
  EXPECT_EQ(ui.results[0], "The computer is not joined to a team.");
  EXPECT_TRUE(requests("/code").empty());

  join();
  ui.results.clear();
  ui.generate();
  ASSERT_TRUE(runFor([&] { return !ui.results.empty(); }));
  std::vector<std::string> codes = issuedCodes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(ui.results[0], codes[0]);
  std::vector<test::FakeRequest> sent = requests("/code");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, codePath());

  ui.results.clear();
  ui.generate();
  ui.generate();
  ASSERT_TRUE(runFor([&] { return issuedCodes().size() >= 2 && !ui.results.empty(); }));
  settle();
  runFor([] { return false; }, 1000);
  ASSERT_EQ(ui.results.size(), 1u) << "only the newer request answers";
  EXPECT_EQ(ui.results[0], issuedCodes().back());
}

// A failed request reaches the user interface as its error text, never as
// a code.
TEST_F(VessinModuleTest, AFailedCodeRequestSendsItsErrorInPlaceOfTheCode) {
  makeFeatures();
  connectUi();
  join();
  const struct {
    const char* what;
    test::FakeAnswer answer;
    const char* inText;
  } cases[] = {
      {"status 404", test::json(404, R"({"errors": [{"code": "NotFound"}]})"), ""},
      {"no expiry", test::json(200, R"({"code": "123456789"})"), "expiry"},
      {"expiry not ISO-8601", test::json(200, R"({"code": "123456789", "expiry": "soon"})"), ""},
      {"no code", test::json(200, R"({"expiry": "2030-01-01T00:00:00Z"})"), "code"},
      {"not an object", test::json(200, R"(["123456789"])"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fake->script("POST", codePath(), {c.answer}));
    ui.results.clear();
    ui.generate();
    ASSERT_TRUE(runFor([&] { return !ui.results.empty(); }));
    EXPECT_FALSE(ui.results[0].empty());
    EXPECT_EQ(ui.results[0].find("123456789"), std::string::npos) << ui.results[0];
    EXPECT_NE(ui.results[0].find(c.inText), std::string::npos) << ui.results[0];
  }
}

// The user interface learns the setting when it connects and on each change,
// with whether the policy fixed it.
TEST_F(VessinModuleTest, InboundSettingReachesTheUserInterfaceWhenItConnectsAndChanges) {
  makeFeatures();
  connectUi();
  ASSERT_TRUE(runFor([&] { return ui.inbound.size() >= 1; }));
  EXPECT_EQ(ui.inbound[0], "10");
  plat::BoolParameter& p = vessinInboundEnableParam();
  p.setParam(false, plat::kPriorityPolicyFile);
  ASSERT_TRUE(runFor([&] { return ui.inbound.size() >= 2; }));
  EXPECT_EQ(ui.inbound.back(), "01");
  p.unsetParam(plat::kPriorityPolicyFile, true);
  ASSERT_TRUE(runFor([&] { return ui.inbound.back() == "10"; }));
}

// The desktop user's answer decides; an answer flagged as timed out counts
// as nobody's: `QueryTimeoutRights` or refused, whatever it carried.
TEST_F(VessinModuleTest, TheAnswerDecidesAndATimeOutNeverGivesFullRights) {
  makeFeatures();
  connectUi();
  const std::string rejected = svr::svrMessageText("svr_sconn_queryconnect_reject");
  const std::string timedOut = svr::svrMessageText("svr_sconn_queryconnect_timeout");
  const struct {
    const char* what;
    const char* answer;
    bool timedOut;
    const char* timeoutRights;
    std::string outcome;
    const char* perms;
  } cases[] = {
      {"accepted", "f", false, nullptr, "", "f"},
      {"accepted view only", "v", false, nullptr, "", "v"},
      {"rejected", "", false, nullptr, rejected, nullptr},
      {"garbled answer", "f!%", false, nullptr, rejected, nullptr},
      {"timed out, no rights", "f", true, nullptr, timedOut, nullptr},
      {"timed out, view only", "f", true, "QueryTimeoutRights=v", "", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScopedArg> rights;
    if (c.timeoutRights) rights = std::make_unique<ScopedArg>(c.timeoutRights);
    ui.queries.clear();
    std::future<std::string> f = vessinViewer();
    ASSERT_TRUE(runFor([&] { return !ui.queries.empty(); }));
    EXPECT_EQ(ui.queries[0], "|") << "a TCP transport names nobody";
    EXPECT_EQ(module->pendingQuery(), server->getClients().back());
    ui.answer(c.answer, c.timedOut);
    EXPECT_EQ(finish(f), c.outcome);
    EXPECT_EQ(admittedPerms(), c.perms ? restricted(c.perms) : "(none)");
    EXPECT_EQ(module->pendingQuery(), nullptr);
    viewers.clear();
    runFor([&] { return server->getClients().empty(); });
  }
  EXPECT_EQ(ui.cancels, 0);
}

// The viewer with a code meets no password prompt but the desktop user's
// question; one without would have to log in.
TEST_F(VessinModuleTest, AViewerWithACodeSkipsTheLoginAndIsAsked) {
  makeFeatures();
  connectUi();
  std::future<std::string> plain = vessinViewer(false);
  EXPECT_NE(finish(plain), "") << "a password it does not have";
  EXPECT_TRUE(ui.queries.empty());
  std::future<std::string> f = vessinViewer();
  ASSERT_TRUE(runFor([&] { return ui.queries.size() == 1; }));
  ui.answer("f", false);
  EXPECT_EQ(finish(f), "");
  EXPECT_EQ(admittedPerms(), restricted("f"));
}

// One question at a time: a second viewer is refused at once, the open
// question goes on; a viewer that leaves withdraws only its own question.
TEST_F(VessinModuleTest, ASecondViewerWhileAskingIsRefusedAndLeavingWithdrawsTheQuestion) {
  makeFeatures();
  connectUi();
  std::future<std::string> first = vessinViewer();
  ASSERT_TRUE(runFor([&] { return ui.queries.size() == 1; }));
  std::future<std::string> second = vessinViewer();
  EXPECT_EQ(finish(second), "Another connection is currently being assessed.");
  runFor([&] { return server->getClients().size() == 1; });
  EXPECT_EQ(ui.cancels, 0) << "the refused one had no question";
  EXPECT_EQ(ui.queries.size(), 1u);
  ASSERT_NE(module->pendingQuery(), nullptr);

  ::shutdown(viewers[0]->fd(), SHUT_RDWR);
  ASSERT_TRUE(runFor([&] { return ui.cancels == 1; }));
  EXPECT_EQ(module->pendingQuery(), nullptr);
  finish(first);
  ui.answer("f", false);
  settle();
  EXPECT_TRUE(server->getAuthenticatedClients().empty()) << "a late answer admits nobody";
}

// The desktop user's answer to a question the server already withdrew,
// sent before the withdrawal reached the user interface and arriving after
// the next question went out, decides nothing; the next question's own
// answer does. An answer without a number is dropped too.
TEST_F(VessinModuleTest, ALateAnswerToAWithdrawnQuestionIsNotTakenForTheNext) {
  makeFeatures();
  connectUi();
  std::future<std::string> first = vessinViewer();
  ASSERT_TRUE(runFor([&] { return ui.queries.size() == 1; }));
  ::shutdown(viewers[0]->fd(), SHUT_RDWR);
  ASSERT_TRUE(runFor([&] { return ui.cancels == 1; }));
  finish(first);
  std::future<std::string> second = vessinViewer();
  ASSERT_TRUE(runFor([&] { return ui.queries.size() == 2; }));
  EXPECT_NE(ui.numbers[1], ui.numbers[0]);
  ui.answerTo(ui.numbers[0], "f", false);
  {
    rdr::FramedOutStream& os = uiIpc.writeMsg("vessinQueryResult");
    os.writeString8("f");
    os.writeU8(0);
    os.endMsg(true);
  }
  settle();
  runFor([] { return false; }, 500);
  EXPECT_TRUE(server->getAuthenticatedClients().empty()) << "admitted by another's answer";
  ASSERT_NE(module->pendingQuery(), nullptr) << "the question is still open";
  EXPECT_TRUE(uiIpc.isConnected());
  ui.answer("", false);
  EXPECT_EQ(finish(second), svr::svrMessageText("svr_sconn_queryconnect_reject"));
}

// `VessinInboundEnable` off refuses a viewer that came with a code without
// asking anyone, as when the feature is off; on again, it is asked.
TEST_F(VessinModuleTest, InboundSwitchedOffRefusesViewersWithACode) {
  makeFeatures();
  connectUi();
  {
    ScopedArg off("VessinInboundEnable=0");
    std::future<std::string> f = vessinViewer();
    EXPECT_EQ(finish(f), "Unable to query the computer user to accept the connection");
    EXPECT_TRUE(ui.queries.empty());
    EXPECT_EQ(module->pendingQuery(), nullptr);
    EXPECT_TRUE(server->getAuthenticatedClients().empty());
    viewers.clear();
    runFor([&] { return server->getClients().empty(); });
  }
  std::future<std::string> f = vessinViewer();
  ASSERT_TRUE(runFor([&] { return ui.queries.size() == 1; }));
  ui.answer("f", false);
  EXPECT_EQ(finish(f), "");
}

// With no user interface to ask, or none answering in time, a Vessin
// viewer is never let in with full rights.
TEST_F(VessinModuleTest, NobodyToAnswerGivesTheTimeOutRightsOrRefuses) {
  makeFeatures();
  const std::string unavailable = svr::svrMessageText("svr_sconn_queryconnect_unavailable");
  {
    std::future<std::string> f = vessinViewer();
    EXPECT_EQ(finish(f), unavailable) << "no user interface";
    viewers.clear();
  }
  {
    ScopedArg rights("QueryTimeoutRights=v");
    std::future<std::string> f = vessinViewer();
    EXPECT_EQ(finish(f), "");
    EXPECT_EQ(admittedPerms(), restricted("v"));
    viewers.clear();
    runFor([&] { return server->getClients().empty(); });
  }
  connectUi();
  ScopedArg timeout("QueryConnectTimeout=1");
  std::future<std::string> f = vessinViewer();
  ASSERT_TRUE(runFor([&] { return ui.queries.size() == 1; }));
  EXPECT_EQ(finish(f), svr::svrMessageText("svr_sconn_queryconnect_timeout"))
      << "the server's own deadline";
  EXPECT_TRUE(runFor([&] { return ui.cancels == 1; })) << "the user interface drops the question";
  viewers.clear();
  runFor([&] { return server->getClients().empty(); });

  // The user interface going away settles the question it was shown.
  std::future<std::string> g = vessinViewer();
  ASSERT_TRUE(runFor([&] { return ui.queries.size() == 2; }));
  uiIpc.close(false);
  runFor([&] { return !serverIpc.isConnected(); });
  module->uiConnected(false);
  EXPECT_EQ(finish(g), svr::svrMessageText("svr_sconn_queryconnect_timeout"));
}

}  // namespace
}  // namespace hostedremoteaccess
