// Display modes of virtual mode: the "DynamicResolution" extension between a
// real RFB server and reference viewers, with the agent's end of the channel
// "Agent" played by the test; `-geometry` and the display-mode module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/io/CtrlComms.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/libs/svr/ConnNotifier.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/ServerMode.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/FeatureAgentParams.h"
#include "libs/smisc/SFeatureDynamicResolution.h"
#include "libs/smisc/tx/SFeatureDisplayMode.h"
#include "tools/refviewer/Encodings.h"

namespace smisc {
namespace {

// Records what the server asks of the agent and answers "checkDisplayModes".
struct AgentEnd : io::MsgIpc::Reader {
  // One object listens at the far end of two channels: the agent's channel brings "setDisplayMode"
  // with width and height as 32-bit numbers, the control channel brings a one-byte reply. The
  // message name tells them apart.
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    if (!std::strcmp(name, "setDisplayMode")) {
      int w = int(in.readU32());
      int h = int(in.readU32());
      modes.emplace_back(w, h);
    } else if (!std::strcmp(name, "checkDisplayModesReply")) {
      replies.push_back(in.readU8());
    }
    return true;
  }
  // Width and height pairs in order of arrival. Nothing empties the list, so its size also proves
  // that no further mode was sent.
  std::vector<std::pair<int, int>> modes;
  // askSettled() recognises a new answer by this list growing.
  std::vector<int> replies;
};

// Scopes nest: a test can switch to user mode inside the fixture's virtual mode, and each
// destructor puts back what its own constructor found.
struct ModeScope {
  explicit ModeScope(score::ServerMode m) : before(score::serverMode()) { score::setServerMode(m); }
  ~ModeScope() { score::setServerMode(before); }
  score::ServerMode before;
};

// The core as the modules see it: extensions are passed on to the fixture's real server, and the
// control channel is the one the test has wired up.
struct ServerCore : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    if (server) server->setExtension(ext, enable);
  }
  io::CtrlComms* getCtrlComms() override { return ctrl; }
  io::CtrlComms* ctrl = nullptr;
};

// Joins a real server, reference viewers and the feature manager. Two socket pairs carry the
// agent's channel and the control channel; the core holds the server's end of each and the test
// plays the other. A test prepares options and mode, calls start(), then lets the agent speak and
// viewers connect.
class DisplayModeTest : public svr::test::ServerTest {
 protected:
  DisplayModeTest() {
    int fds[2];
    iotest::socketPair(fds);
    serverAgent.ioAccept(new io::FdIo(fds[0], true, false));
    agentSide.ioAccept(new io::FdIo(fds[1], true, false));
    agentSide.addReader("setDisplayMode", &agentEnd);
    iotest::socketPair(fds);
    ctrl.ioAccept(new io::FdIo(fds[0], true, false));
    ctrlClient.ioAccept(new io::FdIo(fds[1], true, false));
    ctrlClient.addReader("checkDisplayModesReply", &agentEnd);
    // The core gets its channels and server here, before start() hands it to the features.
    core.agentIpc = &serverAgent;
    core.server = server.get();
    core.ctrl = &ctrl;
    // The features attach to the manager through the constructor argument. The pointer to this one
    // is kept so that tests can feed it command-line options.
    displayMode = new SFeatureDisplayMode(&features);
    new SFeatureDynamicResolution(&features);
  }
  ~DisplayModeTest() override {
    // Takes the modules away while the core, channels and server they work with still exist. Some
    // tests have done this already, so a second call has to be harmless.
    features.addCore(&core, false);
    // agentEnd is declared after both channels and so is destroyed before them; it must be off
    // their reader lists by then.
    agentSide.removeReader(&agentEnd);
    ctrlClient.removeReader(&agentEnd);
  }
  // Kept apart from the constructor so that a test can first process options, add another feature
  // or change the server mode.
  void start() {
    features.setAllEnabled(true);
    features.addCore(&core, true);
  }
  // Sends one message as the agent and lets the server act on it. The default of -1 sends no body,
  // as "displayModesUpdated" has none, whereas 0 is sent as a real byte.
  void agentSays(const char* name, int byte = -1) {
    rdr::FramedOutStream& os = agentSide.writeMsg(name);
    if (byte >= 0) os.writeU8(uint8_t(byte));
    os.endMsg(true);
    settle();
  }
  // Returns the byte of the server's answer: 1 when the display modes are settled, 0 while the
  // agent has still to apply a list, and -1 when no reply came in time. Replies are counted before
  // asking, so an older answer is not taken for the new one.
  int askSettled() {
    size_t before = agentEnd.replies.size();
    ctrlClient.writeMsg("checkDisplayModes").endMsg(true);
    iotest::runUntil(
        mgr, [&] { return agentEnd.replies.size() > before; }, 10000, 5);
    return agentEnd.replies.size() > before ? agentEnd.replies.back() : -1;
  }
  // A 4.1 viewer that follows desktop size changes.
  std::unique_ptr<refviewer::Viewer> resizable() {
    auto v = connected();
    // Here and below, step() hands back an error text, so an empty string means that the viewer's
    // part went through.
    EXPECT_EQ(step([&] {
                v->setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize});
              }),
              "");
    return v;
  }
  // Finds the module by its type in the core's list. Null means that the core has none, which
  // tests use to show that the module was not made or has gone.
  SModuleDynamicResolution* dynRes() {
    for (score::SModule* m : core.modules)
      if (auto* d = dynamic_cast<SModuleDynamicResolution*>(m)) return d;
    return nullptr;
  }
  // The allowed byte of the latest "DynamicResolution" message the viewer
  // has read, -1 for none.
  int allowed(refviewer::Viewer& v) {
    // The round trip makes the viewer read what the server has sent so far, so a message still on
    // its way is counted as well.
    EXPECT_EQ(step([&] { svr::test::roundTrip(v); }), "");
    int last = -1;
    // The loop runs to the end and keeps the last match: a viewer told 0 and later 1 gives 1.
    for (const auto& m : v.extensionMessages())
      if (m.name == "DynamicResolution" && m.payload.size() == 1) last = uint8_t(m.payload[0]);
    return last;
  }
  // A size asked by a viewer that does not control it: no answer, no mode.
  void expectIgnored(refviewer::Viewer& v) {
    EXPECT_EQ(step([&] {
                v.requestDesktopSize(50, 40);
                svr::test::roundTrip(v);
              }),
              "");
    settle();
    // This holds only as long as no size has been accepted in the test, because modes is not
    // emptied. Call it before the first successful resize().
    EXPECT_TRUE(agentEnd.modes.empty());
  }
  // Asks for a size, then reads until the viewer's picture has that size.
  std::string resize(refviewer::Viewer& v, uint32_t w, uint32_t h) {
    return step([&] {
      v.requestDesktopSize(w, h);
      // The limit of 20 rounds ends the loop even if the size never comes. An empty result
      // therefore does not prove the resize by itself, and callers also look at the framebuffer or
      // at the modes the agent received.
      for (int i = 0;
           i < 20 && (v.framebuffer().width() != int(w) || v.framebuffer().height() != int(h));
           i++) {
        // Asks for the whole picture instead of changes only, so that an answer comes even when
        // nothing has changed.
        v.requestUpdate(false);
        v.readUntilUpdateEnd();
      }
    });
  }

  // As the first member it is set before the other members are made and undone after they are
  // destroyed.
  ModeScope mode{score::kModeVirtual};
  io::MsgIpc serverAgent{nullptr, "Agent"};
  io::MsgIpc agentSide{nullptr, "Agent"};
  io::CtrlComms ctrl;
  io::MsgIpc ctrlClient{nullptr, "CtrlComms"};
  AgentEnd agentEnd;
  ServerCore core;
  score::SFeatureManager features;
  SFeatureDisplayMode* displayMode = nullptr;
};

// Control follows the order of arrival: the first viewer reads 1 and the second 0, until the first
// one leaves and the second is told 1.
TEST_F(DisplayModeTest, TheFirstViewerResizesAndControlPassesOn) {
  start();
  agentSays("displayModesSupported", 1);
  auto first = resizable();
  auto second = resizable();
  EXPECT_EQ(allowed(*first), 1);
  EXPECT_EQ(allowed(*second), 0);

  // Not the controller: ignored.
  expectIgnored(*second);

  EXPECT_EQ(resize(*first, 100, 60), "");
  settle();
  ASSERT_EQ(agentEnd.modes.size(), 1u);
  EXPECT_EQ(agentEnd.modes[0], std::make_pair(100, 60));
  EXPECT_EQ(first->framebuffer().width(), 100);
  EXPECT_EQ(first->framebuffer().height(), 60);
  // Blank until the agent's framebuffer comes.
  EXPECT_EQ(first->framebuffer().at(10, 10) & 0xFFFFFF, 0u);

  // Destroying the viewer ends its connection; the server has to notice that before it can pass
  // control on.
  first.reset();
  settle();
  EXPECT_EQ(allowed(*second), 1);
}

// A view-only viewer never resizes the desktop, even when it came first;
// control passes along the viewers that may operate the desktop as their
// rights change.
TEST_F(DisplayModeTest, OnlyAViewerThatMayOperateResizes) {
  // The core tells its modules of permission changes.
  struct Forward : svr::ConnNotifier::Callback {
    void stateChanged(svr::SConn*, uint32_t) override {}
    void closed(svr::SConn*, uint32_t) override {}
    void permissionsChanged(svr::SConn* c, const kqauth::Permissions& previous) override {
      // The pointer is null until the test has fetched the module, and changes reported before
      // that are dropped.
      if (module) module->permissionsChanged(c, previous);
    }
    SModuleDynamicResolution* module = nullptr;
  } forward;
  start();
  forward.module = dynRes();
  server->connNotifiers.insert(&forward);
  agentSays("displayModesSupported", 1);
  // The rights for the viewer that connects next: "s" carries no input rights, while "skpcq"
  // further down does.
  sessions.perms = "s";
  auto watcher = resizable();
  sessions.perms = "skpcq";
  auto operatorViewer = resizable();
  EXPECT_EQ(allowed(*watcher), 0);
  EXPECT_EQ(allowed(*operatorViewer), 1);

  expectIgnored(*watcher);
  EXPECT_EQ(resize(*operatorViewer, 100, 60), "");
  settle();
  ASSERT_EQ(agentEnd.modes.size(), 1u);
  EXPECT_EQ(agentEnd.modes[0], std::make_pair(100, 60));

  // The operator loses its input rights and the watcher gains them.
  svr::SConn* first = server->getClients().front();
  // The back of the list is the later arrival, here the operator; the front is the watcher.
  svr::SConn* second = server->getClients().back();
  second->getSessionWithPerms()->setPermissions(kqauth::Permissions("s"));
  settle();
  EXPECT_EQ(allowed(*operatorViewer), 0);
  EXPECT_EQ(step([&] {
              operatorViewer->requestDesktopSize(70, 30);
              svr::test::roundTrip(*operatorViewer);
            }),
            "");
  settle();
  // Still the one mode from before: with both viewers at "s" nobody may resize, so 70x30 went
  // nowhere.
  EXPECT_EQ(agentEnd.modes.size(), 1u);
  // New rights are enough to gain control; the watcher does not have to connect again.
  first->getSessionWithPerms()->setPermissions(kqauth::Permissions("skp"));
  settle();
  EXPECT_EQ(allowed(*watcher), 1);
  EXPECT_EQ(resize(*watcher, 80, 50), "");
  settle();
  ASSERT_EQ(agentEnd.modes.size(), 2u);
  EXPECT_EQ(agentEnd.modes[1], std::make_pair(80, 50));
  // The callback is a local object, so it must leave the server's set before the test returns and
  // the fixture takes the server down.
  server->connNotifiers.erase(&forward);
}

// Tries both edges of the range: 32767 passes, while 32768 and 0 are refused as width and as
// height. 0xFFFFFFFF, which would be -1 as a signed number, is refused too.
TEST_F(DisplayModeTest, SizesOutsideOneTo32767CloseTheViewer) {
  start();
  agentSays("displayModesSupported", 1);
  struct Case {
    uint32_t w, h;
    bool accepted;
  } cases[] = {{32767, 2, true},  {32768, 2, false}, {0, 2, false},
               {2, 32768, false}, {2, 0, false},     {0xFFFFFFFF, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto v = resizable();
    // A 1 shows that the viewer of the previous case is gone and this one has control, so the
    // outcome depends on the size alone.
    ASSERT_EQ(allowed(*v), 1);
    if (c.accepted) {
      EXPECT_EQ(resize(*v, c.w, c.h), "");
      EXPECT_EQ(v->framebuffer().width(), int(c.w));
    } else {
      EXPECT_EQ(step([&] {
                  v->requestDesktopSize(c.w, c.h);
                  svr::test::closedWith(*v);
                }),
                "");
      settle();
      // The viewer object still exists at this point, so it was the server that dropped the
      // connection.
      EXPECT_EQ(server->getClients().size(), 0u);
    }
    // The next case needs control, which is free only once the server has seen this viewer go.
    v.reset();
    settle();
  }
  // Only the accepted size reached the agent.
  ASSERT_EQ(agentEnd.modes.size(), 1u);
  EXPECT_EQ(agentEnd.modes[0], std::make_pair(32767, 2));
}

// Switching the parameter off takes control from viewers already connected, and a request is then
// ignored without closing the connection. When the inner scope puts the value back, the first
// viewer regains control without connecting again.
TEST_F(DisplayModeTest, SwitchedOffEveryViewerIsRefused) {
  start();
  agentSays("displayModesSupported", 1);
  auto first = resizable();
  auto second = resizable();
  {
    svr::test::ScopedParam off(SDynamicResolutionExt::allowParam(), "0");
    settle();
    EXPECT_EQ(allowed(*first), 0);
    EXPECT_EQ(allowed(*second), 0);
    EXPECT_EQ(step([&] {
                first->requestDesktopSize(80, 50);
                svr::test::roundTrip(*first);
              }),
              "");
    settle();
    EXPECT_TRUE(agentEnd.modes.empty());
  }
  settle();
  EXPECT_EQ(allowed(*first), 1);
}

// Control alone is not enough: the viewer is told 1, but as the agent reported 0, its request
// neither reaches the agent nor changes the size of the picture.
TEST_F(DisplayModeTest, AnAgentWithoutModesKeepsThePicture) {
  start();
  agentSays("displayModesSupported", 0);
  auto v = resizable();
  ASSERT_EQ(allowed(*v), 1);
  int w = v->framebuffer().width();
  EXPECT_EQ(step([&] {
              v->requestDesktopSize(100, 60);
              svr::test::roundTrip(*v);
            }),
            "");
  settle();
  EXPECT_TRUE(agentEnd.modes.empty());
  EXPECT_EQ(v->framebuffer().width(), w);
}

TEST_F(DisplayModeTest, ThePlaceholderOutlivesNothingWhenTheModuleGoes) {
  start();
  agentSays("displayModesSupported", 1);
  auto v = resizable();
  ASSERT_EQ(allowed(*v), 1);
  ASSERT_EQ(resize(*v, 90, 30), "");
  ASSERT_NE(dynRes(), nullptr);
  // Destroys the module while the server is showing the blank 90x30 picture. The full update below
  // then proves that this picture does not depend on the module.
  features.addCore(&core, false);
  EXPECT_EQ(dynRes(), nullptr);
  // The server still shows the blank desktop and serves it whole.
  EXPECT_EQ(step([&] {
              v->requestUpdate(false);
              v->readUntilUpdateEnd();
            }),
            "");
  EXPECT_EQ(v->framebuffer().width(), 90);
  // The desktop's own framebuffer takes over again.
  server->setPixelBuffer(&desktop.pb);
  EXPECT_EQ(step([&] {
              v->requestUpdate(false);
              v->readUntilUpdateEnd();
            }),
            "");
  EXPECT_EQ(v->framebuffer().width(), desktop.pb.width());
}

TEST_F(DisplayModeTest, OnlyVirtualModeHasTheExtension) {
  // Must be in force before start(), when modules are made. It ends with the test body, so the
  // fixture is taken down in virtual mode again.
  ModeScope user(score::kModeUser);
  start();
  EXPECT_EQ(dynRes(), nullptr);
}

TEST_F(DisplayModeTest, GeometryIsSentOnceTheAgentCanChangeModes) {
  // The capital letter and the comma are deliberate: the option's case does not matter, and a
  // comma separates as well as an x.
  char opt[] = "-Geometry", value[] = "1920,1080";
  char* argv[] = {opt, value, nullptr};
  char** cursor = argv;
  ASSERT_TRUE(displayMode->processArg(&cursor));
  // The cursor ends on the option's value, the last word used, and not behind it.
  EXPECT_EQ(cursor, argv + 1);
  start();
  // A geometry still waiting to be sent does not make the modes unsettled, as a RandR list would.
  EXPECT_EQ(askSettled(), 1);
  agentSays("displayModesSupported", 1);
  ASSERT_EQ(agentEnd.modes.size(), 1u);
  EXPECT_EQ(agentEnd.modes[0], std::make_pair(1920, 1080));
  // At most once.
  agentSays("displayModesSupported", 1);
  EXPECT_EQ(agentEnd.modes.size(), 1u);
}

TEST_F(DisplayModeTest, AnAgentWithoutModesGetsNoGeometry) {
  char opt[] = "-geometry", value[] = "800x600";
  char* argv[] = {opt, value, nullptr};
  char** cursor = argv;
  ASSERT_TRUE(displayMode->processArg(&cursor));
  start();
  agentSays("displayModesSupported", 0);
  EXPECT_TRUE(agentEnd.modes.empty());
  // The geometry is not kept back as something to wait for, so the answer is 1.
  EXPECT_EQ(askSettled(), 1);
}

// With or without a geometry to send: the agent's report that it can change
// modes does not settle a list it has still to apply.
TEST_F(DisplayModeTest, ARandRListSettlesOnlyWhenTheAgentSaysSo) {
  new FeatureAgentParams(&features);
  ASSERT_TRUE(plat::Configuration::global().set("RandR", "1024x768,800x600", 10));
  char opt[] = "-geometry", value[] = "1024x768";
  char* argv[] = {opt, value, nullptr};
  char** cursor = argv;
  ASSERT_TRUE(displayMode->processArg(&cursor));
  for (bool geometry : {true, false}) {
    SCOPED_TRACE(geometry ? "with -geometry" : "without");
    if (!geometry) {
      // The second round needs new modules, since those of the first have already been told that
      // the list was applied.
      features.addCore(&core, false);
      // The earlier option was already processed, so 0x0 takes its place and stands for no
      // geometry.
      char zero[] = "0x0";
      char* none[] = {opt, zero, nullptr};
      cursor = none;
      ASSERT_TRUE(displayMode->processArg(&cursor));
    }
    start();
    EXPECT_EQ(askSettled(), 0);
    agentSays("displayModesSupported", 1);
    EXPECT_EQ(askSettled(), 0);
    agentSays("displayModesUpdated");
    EXPECT_EQ(askSettled(), 1);
  }
  // An agent that cannot change modes has nothing to apply.
  features.addCore(&core, false);
  start();
  agentSays("displayModesSupported", 0);
  EXPECT_EQ(askSettled(), 1);
  // The configuration is global and outlives the fixture. The list is removed at the level it was
  // set with, 10, or later tests would start with it.
  plat::Configuration::global().get("RandR")->unsetParam(10, true);
}

// A list given while the server runs (as -setconfig does) is unsettled until
// the agent has applied it; the same list again changes nothing.
TEST_F(DisplayModeTest, ANewRandRListIsSettledByTheAgent) {
  new FeatureAgentParams(&features);
  start();
  agentSays("displayModesSupported", 1);
  EXPECT_EQ(askSettled(), 1);
  ASSERT_TRUE(plat::Configuration::global().set("RandR", "1280x720", 10));
  EXPECT_EQ(askSettled(), 0);
  agentSays("displayModesUpdated");
  EXPECT_EQ(askSettled(), 1);
  // The same text at level 20 leaves the value in force unchanged, so the agent has nothing new to
  // apply.
  ASSERT_TRUE(plat::Configuration::global().set("RandR", "1280x720", 20));
  EXPECT_EQ(askSettled(), 1);
  // An emptied list leaves nothing to wait for.
  plat::Configuration::global().get("RandR")->unsetParam(20, true);
  // Both levels must be cleared: with only 20 gone, the list set at 10 would still count.
  plat::Configuration::global().get("RandR")->unsetParam(10, true);
  EXPECT_EQ(askSettled(), 1);
}

// The text must be exactly two whole numbers with one separator. Signs are accepted, so "-5x7"
// gives -5 and 7 and the parser makes no range check of its own, but 2147483648, one more than a
// 32-bit int holds, is refused.
TEST(DisplayGeometryTest, ParsesWidthAndHeight) {
  struct Case {
    const char* text;
    bool ok;
    int w, h;
  } cases[] = {{"1920x1080", true, 1920, 1080}, {"1920,1080", true, 1920, 1080},
               {"-5x7", true, -5, 7},           {"1920", false, 0, 0},
               {"1920x", false, 0, 0},          {"x1080", false, 0, 0},
               {"1x2x3", false, 0, 0},          {"2147483648x1", false, 0, 0},
               {"12ax4", false, 0, 0},          {"", false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DisplayGeometry g;
    EXPECT_EQ(SFeatureDisplayMode::parseGeometry(c.text, &g), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::make_pair(g.width, g.height), std::make_pair(c.w, c.h));
    }
  }
}

TEST(DisplayGeometryTest, TheOptionExistsInVirtualModeOnly) {
  // The text of the error is examined below, so the language is fixed first.
  loc::LocaleSetter english("en_US");
  score::SFeatureManager features;
  auto* f = new SFeatureDisplayMode(&features);
  char opt[] = "-geometry", value[] = "1920";
  char* argv[] = {opt, value, nullptr};
  {
    ModeScope user(score::kModeUser);
    char** cursor = argv;
    // In user mode the option is not taken at all, so even the incomplete value "1920" raises no
    // error.
    EXPECT_FALSE(f->processArg(&cursor));
  }
  ModeScope virt(score::kModeVirtual);
  // Two bad command lines: first "-geometry 1920", whose value lacks a height, then "-geometry" as
  // the last word with no value.
  for (char** start : {argv, argv + 1}) {
    char* only[] = {opt, nullptr};
    char** cursor = start == argv ? argv : only;
    try {
      f->processArg(&cursor);
      ADD_FAILURE() << "accepted";
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.type(), "BadCmdLineArg");
      EXPECT_NE(std::string(e.str()).find("-geometry"), std::string::npos) << e.str();
    }
  }
}

}  // namespace
}  // namespace smisc
