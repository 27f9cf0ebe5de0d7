/*
 * Runs a real core over socket pairs and checks what its modules, the application, the user
 * interface and the viewers get from it. Three features make one LogModule each; the modules and
 * TestApp write into one shared log, so the order of calls between them can be compared. UiPeer
 * holds the far end of the user-interface channel and collects the messages. The server side and
 * that channel share one select loop, so nothing moves until a test turns it with settle, step or
 * disconnect, and blocking viewer calls go to a worker thread. The last test needs no core and
 * checks name expansion alone.
 */
#include "libs/score/TvqServerCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/score/DesktopNameVars.h"
#include "libs/score/SFeature.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModule.h"
#include "libs/score/ServerMode.h"
#include "libs/score/StatusEvent.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"

namespace score {
namespace {

using Log = std::vector<std::string>;

// A module that writes its hooks into a shared log; `onClientsActive` runs
// inside that hook.
struct LogModule : SModule {
  LogModule(SModuleMgr* core, std::string name, Log* log)
      : SModule(core), name(std::move(name)), log(log), events(core->getEventDb()) {}
  // Records whether a viewer was still open when the module went.
  ~LogModule() override {
    // Counted at the moment of destruction: dropping a module while a viewer is connected logs
    // "deleted with viewers", and a shutdown that closes the viewers first logs plain "deleted".
    svr::SServerRfb* server = getCore()->getServer();
    note(server && server->countAuthenticatedClients() ? "deleted with viewers" : "deleted");
  }
  void note(const std::string& what) { log->push_back(name + " " + what); }
  void configChanged(SModuleMgr*) override { note("config"); }
  void updateStatus(SModuleMgr*) override {
    // Counted before the possible throw, so a failed update still counts as an attempt.
    statusUpdates++;
    if (statusFails) throw plat::SystemException("write", EPIPE);
    makeStatusEvent(events, StatusEvent(("Ev" + name).c_str(), 0, "t", "d", "s"));
  }
  void clientsActive(bool active, SModuleMgr*) override {
    note(active ? "active" : "idle");
    // A copy: the hook may delete this module.
    if (auto hook = onClientsActive) hook();
  }
  void reload() override { note("reload"); }
  void uiConnected(bool c) override { note(c ? "ui" : "noui"); }
  // Returning true ends the core's round: later modules are not asked and the user interface gets
  // no message.
  bool showStatus() override {
    note("showStatus");
    return answersShowStatus;
  }
  // Keyed by module name, so the number of attributes equals the number of modules that answered.
  void queryStatus(const char* q, Attributes& attrs) override { attrs[name] = q; }

  std::string name;
  Log* log;
  StatusDb::Owner events;
  int statusUpdates = 0;
  bool statusFails = false;
  bool answersShowStatus = false;
  std::function<void()> onClientsActive;
};

struct LogFeature : SFeature {
  // The feature is switched on before any core exists; its module is made later, when build lets
  // the core join the feature manager.
  LogFeature(const char* name, SFeatureManager* mgr, Log* log) : SFeature(name, mgr), log(log) {
    setEnabled(true);
  }
  SModule* createModule(SModuleMgr* core) override { return new LogModule(core, getName(), log); }
  // The cast holds because createModule makes nothing but LogModule. Fetch the pointer anew after
  // the feature was disabled or the core rebuilt, since the module is deleted then.
  LogModule* module(SModuleMgr* core) { return static_cast<LogModule*>(findModule(core)); }
  Log* log;
};

struct TestApp : TvqServerCore::Callback {
  void quit() override { quits++; }
  svr::AgentMgr* getAgentMgr() override { return nullptr; }
  // Uses the modules' log, which shows that the application is told after the last module.
  // CoreTest sets the pointer before it builds a core.
  void clientsActive(bool active) override { log->push_back(active ? "app active" : "app idle"); }
  Log* log = nullptr;
  int quits = 0;
};

struct UiMsg {
  std::string name;
  std::string body;
};

// The user interface's end of the channel "Ui": keeps what the core sends.
struct UiPeer : io::MsgIpc::Reader {
  // A message is recorded only if its name is in this list; a test that expects a new one must add
  // it here.
  UiPeer() {
    for (const char* n : {"addRemConn", "desktopStarted", "updateFeatures", "showStatus",
                          "showOptions", "statusInfoDbNotify", "statusEventDbNotify",
                          "statusInfoDbAdd", "statusEventDbAdd", "statusEventDbRem"})
      channel.addReader(n, this);
  }
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    std::string body;
    // The body may arrive in pieces. It is gathered in a local string and stored only after the
    // loop, so a call that breaks off and is repeated from the start of the body leaves no half
    // message in msgs.
    while (!in.atEnd()) {
      if (in.nUnread() == 0) in.check(true, 1);
      rdr::Bytes b = in.takeBytes(in.nUnread());
      body.append(reinterpret_cast<const char*>(b.data), size_t(b.length));
    }
    msgs.push_back({name, body});
    return true;
  }
  std::vector<std::string> names(const char* only = nullptr) const {
    std::vector<std::string> out;
    for (const UiMsg& m : msgs)
      if (!only || m.name.rfind(only, 0) == 0) out.push_back(m.name);
    return out;
  }
  std::vector<std::string> bodies(const char* name) const {
    std::vector<std::string> out;
    for (const UiMsg& m : msgs)
      if (m.name == name) out.push_back(m.body);
    return out;
  }
  // Only writes the message. The core acts on it when the loop turns next, so settle or closeOf
  // has to follow.
  void send(const char* name, const std::vector<std::string>& strings8 = {}) {
    rdr::FramedOutStream& os = channel.writeMsg(name);
    for (const std::string& s : strings8) os.writeString8(s.c_str());
    os.endMsg(true);
  }
  io::MsgIpc channel{nullptr, "Ui"};
  std::vector<UiMsg> msgs;
};

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    kqauth::test::useEnglishAndAllLetters();
    // One type on offer lets a viewer get through the handshake; the test of the refused viewer
    // empties this list.
    featureMgr.getSecTypeMgr()->secTypes = {1};
    app.log = &log;
  }
  ~CoreTest() override {
    // The core goes first, while the log its modules write to and the features are still there.
    // The turns after it let the loop finish what the closing left, and the mode is put back
    // because it outlives the fixture.
    core.reset();
    for (int i = 0; i < 5; i++) mgr.processEvents(0);
    setServerMode(kModeUser);
  }
  void build(bool withApp = true) {
    // The new core is constructed before the assignment drops an old one, so a test that builds
    // twice resets core in between.
    core = std::make_unique<TvqServerCore>(&desktop, withApp ? &app : nullptr, 3, 0, false);
    core->joinFeatureManager();
    int fds[2];
    iotest::socketPair(fds);
    core->getUiIpc()->ioAccept(new io::FdIo(fds[0], true, false));
    // The end of an earlier core may not have been read yet.
    ui.channel.close(false);
    ui.channel.ioAccept(new io::FdIo(fds[1], true, false));
  }
  void settle() {
    // Several turns, because a request has to be read, carried out and its answer read at the
    // other end, which a single turn may not cover.
    for (int i = 0; i < 10; i++) mgr.processEvents(5);
  }
  // Runs fn on a worker thread while the core's loop turns; what it threw.
  std::string step(const std::function<void()>& fn) { return iotest::runOnWorker(mgr, fn); }
  // A viewer through the core's connection acceptor, past ServerInit.
  std::unique_ptr<refviewer::Viewer> connect(const char* peer = "", const char* local = "") {
    int fds[2];
    iotest::socketPair(fds);
    // The two names are what a "disconnClient" request is matched against, so a test can pick out
    // one viewer.
    core->getConnAcceptor()->ioAccept(new svr::test::NamedFdIo(fds[0], peer, local));
    auto v = std::make_unique<refviewer::Viewer>(fds[1], true);
    v->setTimeoutMs(10000);
    refviewer::ViewerOptions o;
    // The handshake blocks waiting for the server, whose side runs on this thread's loop; called
    // directly, the two would wait for each other. An empty result means that nothing was thrown.
    EXPECT_EQ(step([&] { v->handshake(o); }), "");
    settle();
    return v;
  }
  // The viewer's end: the Close type and flags it got.
  std::string closeOf(refviewer::Viewer& v) {
    std::string result;
    // Messages are read until the viewer throws, which is the expected way out; the result looks
    // like "ServerShutdown/3". Any other exception comes back from step as text and fails the
    // check. It also works after the core is gone, as the loop belongs to the fixture.
    EXPECT_EQ(step([&] {
                try {
                  for (;;) v.processMessage();
                } catch (refviewer::ViewerError& e) {
                  result = e.typeName() + "/" + std::to_string(e.closeFlags());
                }
              }),
              "");
    return result;
  }
  void disconnect(std::unique_ptr<refviewer::Viewer>& v) {
    // Takes the caller's pointer by reference and leaves it null. The condition below is never
    // true, so the loop runs to its limit and the core has time to notice the closed socket and
    // report it.
    v.reset();
    iotest::runUntil(
        mgr, [&] { return false; }, 200, 10);
  }
  std::vector<std::string> desktopStarted() {
    std::vector<std::string> out;
    // The body is a single byte, turned into "1" for started and "0" for stopped.
    for (const std::string& b : ui.bodies("desktopStarted")) out.push_back(std::to_string(b[0]));
    return out;
  }
  std::vector<std::string> logOf(const std::string& word) {
    std::vector<std::string> out;
    // Finds the word anywhere in a line: "deleted" also finds "deleted with viewers", and "active"
    // also finds "app active".
    for (const std::string& l : log)
      if (l.find(word) != std::string::npos) out.push_back(l);
    return out;
  }

  // Members are destroyed in reverse order, so the loop outlives every channel and connection that
  // uses it.
  io::FdSelectManager mgr{true};
  SFeatureManager featureMgr;
  Log log;
  // The order of these three is the order of the modules, which the expected logs rely on.
  LogFeature first{"First", &featureMgr, &log};
  LogFeature second{"Second", &featureMgr, &log};
  LogFeature third{"Third", &featureMgr, &log};
  svr::test::FakeDesktop desktop;
  svr::test::TestSessions sessions;
  rfbsec::SSecTypeNoneFactory none{featureMgr.getSecTypeMgr(), &sessions};
  TestApp app;
  UiPeer ui;
  std::unique_ptr<TvqServerCore> core;
};

TEST_F(CoreTest, FirstViewerInAndLastOutReachTheModulesTheAppAndTheUi) {
  build();
  EXPECT_EQ(core->moduleCount(), 3u);
  EXPECT_EQ(logOf("config"), (Log{"First config", "Second config", "Third config"}));

  auto v1 = connect("10.0.0.1::1", "10.0.0.9::5900");
  EXPECT_EQ(desktop.starts, 1);
  EXPECT_EQ(ui.names("addRemConn").size(), 1u);
  EXPECT_EQ(desktopStarted(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(logOf("active"), (Log{"First active", "Second active", "Third active", "app active"}));
  EXPECT_TRUE(core->hasAuthenticatedClients());
  // Taken after the first viewer has settled, so a higher count later can only come from what
  // follows.
  int updates = first.module(core.get())->statusUpdates;

  // A second viewer: the user interface hears of it, the modules' status is
  // refreshed, but nobody is told the desktop started again.
  auto v2 = connect("10.0.0.2::2", "10.0.0.9::5900");
  EXPECT_EQ(ui.names("addRemConn").size(), 2u);
  EXPECT_GT(first.module(core.get())->statusUpdates, updates);
  EXPECT_EQ(desktopStarted().size(), 1u);
  // Still the four lines of the first viewer: three modules and the application.
  EXPECT_EQ(logOf("active").size(), 4u);

  disconnect(v1);
  // Two arrivals and one departure make three messages. One viewer is left, so nobody hears "idle"
  // yet.
  EXPECT_EQ(ui.names("addRemConn").size(), 3u);
  EXPECT_TRUE(logOf("idle").empty());
  disconnect(v2);
  EXPECT_EQ(desktopStarted(), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(logOf("idle"), (Log{"First idle", "Second idle", "Third idle", "app idle"}));
  // The last body byte of addRemConn is the added flag.
  std::vector<std::string> conns = ui.bodies("addRemConn");
  // Messages 0 and 1 are the arrivals, 2 and 3 the departures. The expected string needs its
  // length 3, or it would end at the first zero byte.
  EXPECT_EQ(std::string(1, conns[0].back()) + conns[2].back() + conns[3].back(),
            std::string("\1\0\0", 3));
}

TEST_F(CoreTest, AViewerThatNeverAuthenticatesChangesNothing) {
  build();
  featureMgr.getSecTypeMgr()->secTypes = {};  // nothing to offer: refused
  // connect cannot be used here, as it expects the handshake to succeed.
  int fds[2];
  iotest::socketPair(fds);
  core->getConnAcceptor()->ioAccept(new io::FdIo(fds[0], true, false));
  refviewer::Viewer v(fds[1], true);
  v.setTimeoutMs(10000);
  EXPECT_NE(step([&] { v.handshake(refviewer::ViewerOptions()); }), "");
  settle();
  EXPECT_TRUE(ui.names("addRemConn").empty());
  EXPECT_TRUE(desktopStarted().empty());
  EXPECT_TRUE(logOf("active").empty());
}

// A module that makes its feature drop another module from inside the walk.
TEST_F(CoreTest, ModulesDroppedDuringAWalkDoNotBreakIt) {
  build();
  // The walk stands on First when Second is removed, so Second is deleted before its turn and
  // Third must still be reached.
  first.module(core.get())->onClientsActive = [&] { second.setEnabled(false); };
  auto v = connect();
  EXPECT_EQ(logOf("active"), (Log{"First active", "Third active", "app active"}));
  EXPECT_EQ(logOf("deleted"), (Log{"Second deleted with viewers"}));
  EXPECT_EQ(core->moduleCount(), 2u);

  // A module that drops itself, and one added during a walk, which that
  // walk still reaches.
  third.module(core.get())->onClientsActive = [&] {
    // The list is First, Third at this point. Second is appended while the walk stands on Third,
    // so when Third then removes itself the walk moves on to Second. That leaves First and Second,
    // two modules.
    second.setEnabled(true);
    third.setEnabled(false);
  };
  first.module(core.get())->onClientsActive = nullptr;
  disconnect(v);
  EXPECT_EQ(logOf("idle"), (Log{"First idle", "Third idle", "Second idle", "app idle"}));
  EXPECT_EQ(core->moduleCount(), 2u);

  // Removing what is not there changes nothing.
  LogModule stray(core.get(), "Stray", &log);
  core->registerModule(&stray, false);
  EXPECT_EQ(core->moduleCount(), 2u);
  // Registered twice, removed once: a broken list is not left to run on.
  EXPECT_DEATH(
      {
        core->registerModule(&stray, true);
        core->registerModule(&stray, true);
        core->registerModule(&stray, false);
      },
      "std::find\\(modules.begin\\(\\),modules.end\\(\\),module\\) == modules.end\\(\\)");
}

// On shutdown every viewer is closed with the stored reason while every
// module is still there.
TEST_F(CoreTest, ShutdownClosesViewersWithTheStoredReasonBeforeModulesGo) {
  // The mode, whether quit is called before the core goes, and the close type and flags the viewer
  // must get.
  struct Case {
    ServerMode mode;
    bool quit;
    std::string close;
  };
  const Case cases[] = {
      {kModeUser, false, "ServerShutdown/3"},
      {kModeUser, true, "ServerShutdown/0"},
      {kModeService, true, "ServerShutdown/3"},
  };
  for (const Case& c : cases) {
    // Set before build, because the core's parts look at the mode while they are constructed.
    setServerMode(c.mode);
    log.clear();
    build();
    auto v = connect();
    if (c.quit) {
      core->quit(nullptr);
      // Checked while the core still exists; the viewer itself is closed by the reset below.
      EXPECT_STREQ(core->getCloseReason().message(), "Korvane Lumaris stopped");
    }
    core.reset();
    EXPECT_EQ(closeOf(*v), c.close) << c.mode;
    // No line says "with viewers", which shows that the connections were closed before the first
    // module was deleted.
    EXPECT_EQ(logOf("deleted"), (Log{"First deleted", "Second deleted", "Third deleted"}));
  }
  // Two of the three cases call quit, and one application object serves all rounds.
  EXPECT_EQ(app.quits, 2);

  // Without an application a quit request does nothing.
  build(false);
  core->quit(nullptr);
  EXPECT_STREQ(core->getCloseReason().message(), "Korvane Lumaris exited");
}

// A module whose status write fails (its user-interface process gone) is
// logged; the others still report and the configuration change stands.
TEST_F(CoreTest, AFailingStatusUpdateStopsNeitherTheOthersNorTheCaller) {
  build();
  settle();
  // First is also first in the walk, so its exception comes before the other two have had their
  // turn.
  first.module(core.get())->statusFails = true;
  int second0 = second.module(core.get())->statusUpdates;
  int third0 = third.module(core.get())->statusUpdates;
  EXPECT_NO_THROW(core->configChanged());
  EXPECT_NO_THROW(core->updateStatus());
  // One update from configChanged and one from updateStatus.
  EXPECT_EQ(second.module(core.get())->statusUpdates, second0 + 2);
  EXPECT_EQ(third.module(core.get())->statusUpdates, third0 + 2);
}

TEST_F(CoreTest, StatusUpdatesHoldTheMirrorsNotifications) {
  build();
  settle();
  ui.msgs.clear();
  core->updateStatus();
  settle();
  std::vector<std::string> notify;
  for (const UiMsg& m : ui.msgs)
    if (m.name.find("Notify") != std::string::npos)
      notify.push_back(m.name + "=" + std::to_string(m.body[0]));
  // The holds nest: the info database is held first and released last, with 0 for hold and 1 for
  // release.
  EXPECT_EQ(notify, (std::vector<std::string>{"statusInfoDbNotify=0", "statusEventDbNotify=0",
                                              "statusEventDbNotify=1", "statusInfoDbNotify=1"}));

  // A user interface that connects gets the features, the desktop state and
  // the whole status trees.
  ui.msgs.clear();
  core->uiConnected(true);
  settle();
  std::vector<std::string> names = ui.names();
  ASSERT_GE(names.size(), 5u);
  // Only the first five names are compared, so further status messages may follow.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"updateFeatures", "desktopStarted", "statusEventDbAdd",
                                      "statusEventDbAdd", "statusEventDbAdd"}));
  EXPECT_EQ(logOf("ui"), (Log{"First ui", "Second ui", "Third ui"}));
  // Count, then name, reported state and flag per feature; a feature that
  // is switched on but cannot work reports 0 then 1.
  struct Blocked : SFeature {
    using SFeature::SFeature;
    // Overrides the reported state only; the base class still remembers that the feature was
    // switched on.
    bool isEnabled() override { return false; }
  } blocked{"Blocked", &featureMgr};
  blocked.setEnabled(true);
  ui.msgs.clear();
  core->uiConnected(true);
  settle();
  std::string features = ui.bodies("updateFeatures").at(0);
  // The count is a 16-bit number, high byte first: First, Second, Third and Blocked make 0, 4.
  EXPECT_EQ(features.substr(0, 2), std::string("\0\4", 2));
  EXPECT_NE(features.find(std::string("\5First\1\1")), std::string::npos);
  // One length byte, seven letters and two flags make 10. The length is given because the first
  // flag is a zero byte, which would end a plain literal.
  EXPECT_NE(features.find(std::string("\7Blocked\0\1", 10)), std::string::npos);

  SModuleMgr::Attributes attrs;
  core->queryStatus("q", attrs);
  EXPECT_EQ(attrs.size(), 3u);
}

TEST_F(CoreTest, RequestsFromTheUserInterface) {
  build();
  auto v1 = connect("10.0.0.1::1", "10.0.0.9::5900");
  auto v2 = connect("10.0.0.2::2", "10.0.0.9::5900");

  ui.send("disconnClient", {"10.0.0.2::2", "10.0.0.9::5900"});
  EXPECT_EQ(closeOf(*v2), "SessionClosed/0");
  // An empty peer name matches any peer, so the local name alone is enough to close the remaining
  // viewer.
  ui.send("disconnClient", {"", "10.0.0.9::5900"});
  EXPECT_EQ(closeOf(*v1), "SessionClosed/0");

  log.clear();
  ui.msgs.clear();
  ui.send("requestOptions");
  ui.send("uiLocale", {"de"});
  settle();
  // One reload per module: "requestOptions" reloads before it answers, while "uiLocale" adds none.
  EXPECT_EQ(logOf("reload"), (Log{"First reload", "Second reload", "Third reload"}));
  // An empty page name is sent as its length byte alone, hence one zero byte.
  EXPECT_EQ(ui.bodies("showOptions"), (std::vector<std::string>{std::string(1, '\0')}));
  EXPECT_STREQ(core->getUiComms()->getUiLocale(), "de");

  core->showStatus();
  settle();
  EXPECT_EQ(ui.names("showStatus").size(), 1u);
  second.module(core.get())->answersShowStatus = true;
  log.clear();
  core->showStatus();
  settle();
  // Still the one message from before: Second answered, so Third was not asked and nothing went to
  // the user interface.
  EXPECT_EQ(ui.names("showStatus").size(), 1u);
  EXPECT_EQ(logOf("showStatus"), (Log{"First showStatus", "Second showStatus"}));

  ui.send("quit");
  settle();
  EXPECT_EQ(app.quits, 1);
  EXPECT_EQ(core->getCloseReason().reason(), rfb::ConnClose::kSession);
}

TEST_F(CoreTest, TheServiceIgnoresQuitFromItsUserInterface) {
  setServerMode(kModeService);
  build();
  ui.send("quit");
  settle();
  EXPECT_EQ(app.quits, 0);
  // The request has no reader in this mode; it is passed over and the channel stays open.
  EXPECT_TRUE(ui.channel.isConnected());
}

TEST(DesktopNameVarsTest, NamesFollowTheDisplay) {
  std::string host = DesktopNameVars(nullptr).expand("$HOSTNAME").c_str();
  EXPECT_FALSE(host.empty());
  // The host name is used without its domain part.
  EXPECT_EQ(host.find('.'), std::string::npos);
  struct Case {
    const char* display;
    std::string name;
  } cases[] = {
      {":1.2", host + ":1.2"}, {":1", host + ":1"}, {":0", host},    {":0.3", host},
      {"box:2.0", "box:2"},    {"box:0", "box"},    {nullptr, host}, {"::4", host + ":4"},
  };
  // Display 0 adds nothing, even with a screen as in ":0.3". Screen 0 is dropped, so "box:2.0"
  // gives "box:2", while ":1.2" keeps its screen. Without a host in the display the machine's own
  // name is used.
  for (const Case& c : cases)
    EXPECT_EQ(DesktopNameVars(c.display).expand("$HOSTNAME$DPY").c_str(), c.name)
        << (c.display ? c.display : "null");
  setenv("KQ_CORE_TEST_VAR", "env", 1);
  // A name that is not a built-in variable is looked up in the environment, and one found nowhere
  // becomes empty, which leaves the two dashes side by side.
  EXPECT_STREQ(DesktopNameVars(":5").expand("$KQ_CORE_TEST_VAR-$NOT_SET_ANYWHERE-$DPY").c_str(),
               "env--:5");
  unsetenv("KQ_CORE_TEST_VAR");
}

}  // namespace
}  // namespace score
