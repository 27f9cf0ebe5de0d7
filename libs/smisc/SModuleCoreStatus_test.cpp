// The core-status and guest-login modules as the user interface sees them:
// the messages on the channel "Ui" and the mirrored "Info" tree.
#include "libs/smisc/SModuleCoreStatus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/UserPasswdVerifierGuestAuth.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"
#include "libs/smisc/SModuleGuestLogin.h"
#include "libs/smisc/ScopedArg_test.h"

namespace smisc {
namespace {

// The rows pair the same parameter with and without virtual mode. With DisableTrayIcon 1, one
// client gives 1 normally but 2 in virtual mode, where it takes a second client to reach 1.
TEST(CoreStatusRules, TrayIconState) {
  const struct {
    int disable, clients;
    bool virtualMode;
    int state;
  } cases[] = {
      {1, 0, false, 2}, {1, 1, false, 1}, {1, 1, true, 2},  {1, 2, true, 1},
      {0, 0, false, 0}, {0, 1, true, 0},  {2, 0, false, 2}, {2, 3, false, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trayIconState(c.disable, c.clients, c.virtualMode), c.state)
        << c.disable << " " << c.clients << " " << c.virtualMode;
}

TEST(CoreStatusRules, NotificationFlags) {
  EXPECT_EQ(connNotifyFlags(true, "movable, NoSystem"), 19u);
  // Leading, doubled and trailing separators yield no words, and case is ignored: 4 for Closable
  // plus 8 for Minimizable is 12.
  EXPECT_EQ(connNotifyFlags(false, ",,Closable  MINIMIZABLE,"), 12u);
  // An unknown word is skipped and is not an error.
  EXPECT_EQ(connNotifyFlags(false, "Wobbly"), 0u);
  EXPECT_EQ(connNotifyFlags(true, ""), 1u);
}

// What the user interface received.
struct UiSide : io::MsgIpc::Reader {
  explicit UiSide(io::MsgIpc* channel) {
    ipc = channel;
    for (const char* n : {"updateUi", "GuestLoginUi", "resolveEvent"}) channel->addReader(n, this);
  }
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    std::string n = name;
    std::vector<uint32_t> body;
    if (n == "updateUi") {
      // Mirrors the order in which updateStatus writes: mode, tray state, options, close and quit
      // as bytes, then the timeout and the notification flags as U32.
      for (int i = 0; i < 5; i++) body.push_back(in.readU8());
      body.push_back(in.readU32());
      body.push_back(in.readU32());
    } else if (n == "GuestLoginUi") {
      body.push_back(in.readU8());
      body.push_back(in.readU8());
    } else {
      // Ids are kept in order of arrival in their own list, so the body stored for "resolveEvent"
      // stays empty.
      resolved.push_back(in.readString8(true).c_str());
    }
    // A later message of the same name replaces the earlier one, so a test sees the latest state
    // sent.
    got[n] = body;
    return true;
  }
  std::map<std::string, std::vector<uint32_t>> got;
  std::vector<std::string> resolved;
};

// Records the ids and fixes nothing, so a test can check both which events were resolved and how
// often.
struct CountingResolver : score::StatusEventDb::Resolver {
  using Resolver::Resolver;
  void resolve(const char* id) override { ids.push_back(id); }
  std::vector<std::string> ids;
};

class CoreStatusTest : public ::testing::Test {
 protected:
  // Joins two channels through a socket pair, so server and user interface talk within one
  // process. The core gets its channel and databases here because the module under test reads them
  // in its own constructor.
  CoreStatusTest() {
    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    uiIpc.ioAccept(new io::FdIo(fds[1], true, false));
    core.uiIpc = &serverIpc;
    core.infoDb = &info;
    core.eventDb = &events;
  }
  // Messages move only while events are processed. The repeated rounds give a request time to
  // cross and its answer time to come back.
  void settle() {
    for (int i = 0; i < 20; i++) mgr.processEvents(5);
  }
  // Reads the user interface's copy of the tree, so a match shows that the node was also sent. A
  // missing node and a node without text both read as "(none)".
  std::string mirrored(const char* path) {
    const score::StatusDb::Node* n = mirror.findNode(path);
    const char* text = n ? n->getAttr("text") : nullptr;
    return text ? text : "(none)";
  }

  // The order of these members matters: the databases and the reader take the addresses of
  // channels declared before them, and C++ destroys members in reverse order.
  io::FdSelectManager mgr;
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc uiIpc{nullptr, "Ui"};
  score::StatusDb info{"Info", &serverIpc, false};
  score::StatusEventDb events{&serverIpc, false};
  score::StatusDb mirror{"Info", &uiIpc, true};
  UiSide ui{&uiIpc};
  score::TestCore core;
};

TEST_F(CoreStatusTest, RefreshSendsThePresentationAndLabelledCounts) {
  ScopedArg tray("DisableTrayIcon=1");
  ScopedArg timeout("ConnNotifyTimeout=7");
  ScopedArg style("ConnNotifyStyle=movable, NoSystem");
  ScopedArg always("ConnNotifyAlways=1");
  ScopedArg close("DisableClose=1");
  SModuleCoreStatus module(&core);
  module.updateStatus(&core);
  settle();
  // In order: user mode, tray 2 because DisableTrayIcon is 1 with no client, options allowed,
  // close disabled, no quit on close, timeout 7, and flags 1 + 2 + 16 = 19.
  EXPECT_EQ(ui.got["updateUi"], (std::vector<uint32_t>{0, 2, 0, 1, 0, 7, 19}));
  EXPECT_EQ(mirrored("Dgn/System"), "System");
  EXPECT_EQ(mirrored("Dgn/Network"), "Network Connectivity");
  EXPECT_EQ(mirrored("Dgn/Server/Mode"), "Mode: user");
  EXPECT_EQ(mirrored("Dgn/Server/Conns"), "Users connected: 0");
  // The figure is the number of connections that agreed a protocol
  // version, and says so.
  EXPECT_EQ(mirrored("Dgn/Server/TotalConns"), "Connection attempts: 0");
  EXPECT_EQ(mirrored("Dgn/Server/SuccConns"), "Successful connections: 0");
  // The description depends on the machine, so only its presence is checked.
  EXPECT_NE(mirrored("Dgn/System/data"), "(none)");
  EXPECT_NE(mirror.findNode("Dlg/ConnOther"), nullptr);
}

TEST_F(CoreStatusTest, ResolveEventFollowsTheRecovery) {
  SModuleCoreStatus module(&core);
  CountingResolver resolver(&events, "fixIt");
  score::StatusDb::Owner owner(&events);
  // The number before the resolver's name is the recovery code: 1 here, then 2, then 0 for the
  // event that names no resolver.
  score::makeStatusEvent(owner, score::StatusEvent("ByServer", 1, "t", "d", "s", 1, "fixIt"));
  score::makeStatusEvent(owner, score::StatusEvent("ByUi", 1, "t", "d", "s", 2, "fixIt"));
  score::makeStatusEvent(owner, score::StatusEvent("Nothing", 1, "t", "d", "s", 0));
  for (const char* id : {"ByServer", "ByUi", "Nothing", "Unknown"}) {
    rdr::FramedOutStream& os = uiIpc.writeMsg("resolveEvent");
    os.writeString8(id);
    os.endMsg(true);
  }
  settle();
  // Only recovery 1 runs the resolver on the server.
  EXPECT_EQ(resolver.ids, std::vector<std::string>{"ByServer"});
  // Only recovery 2 is sent back, since 0 and an unknown id end without an answer.
  EXPECT_EQ(ui.resolved, std::vector<std::string>{"ByUi"});
  // Each of the four requests refreshes the core before its id is looked up, so the unknown one
  // counts too.
  EXPECT_EQ(core.statusUpdates, 4);
}

class GuestLoginTest : public CoreStatusTest {
 protected:
  // The availability is set through a free function and not on a fixture member, so the destructor
  // has to withdraw it or it would outlast the test.
  GuestLoginTest() { svr::setAuthMethodAvailability("TvqAuth", kqauth::kAuthUserPasswd, true); }
  ~GuestLoginTest() override { svr::setAuthMethodAvailability("TvqAuth", 0, false); }
  kqauth::UserPasswdVerifier* guest() { return verifiers->getVerifierMgr().getGuestVerifier(); }
  // Plays the user's click: sends the switch as one byte and waits until the module has handled
  // it.
  void choose(bool on) {
    rdr::FramedOutStream& os = uiIpc.writeMsg("GuestLoginEnable");
    os.writeU8(on ? 1 : 0);
    os.endMsg(true);
    settle();
  }

  score::SFeatureManager features;
  FeatureUserPasswdVerifier* verifiers = new FeatureUserPasswdVerifier(&features);
  kqauth::UserPasswdVerifier* const guestAuth = &svr::UserPasswdVerifierGuestAuth::instance();
};

// The two bytes of "GuestLoginUi" are checked as available, then switched on. The guest verifier
// has to be present only when both are 1.
TEST_F(GuestLoginTest, GuestsGetInOnlyWhileAvailableAndSwitchedOn) {
  ScopedArg perms("GuestPermissions=v");
  ScopedArg auth("Authentication=TvqAuth");
  {
    SModuleGuestLogin module(&core, verifiers);
    module.updateStatus(&core);
    settle();
    // Method and permissions make guest login available, but nobody has switched it on yet.
    EXPECT_EQ(ui.got["GuestLoginUi"], (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(guest(), nullptr);
    choose(true);
    EXPECT_EQ(ui.got["GuestLoginUi"], (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(guest(), guestAuth);
    // The user's "off" outlasts a later default of "on".
    choose(false);
    ScopedArg enable("GuestAccessEnable=1");
    module.updateStatus(&core);
    settle();
    EXPECT_EQ(ui.got["GuestLoginUi"], (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(guest(), nullptr);
    // Switched on again so that the module is destroyed while guests are admitted. The check after
    // the block then shows that its end withdraws the verifier.
    choose(true);
  }
  EXPECT_EQ(guest(), nullptr);
}

// Each case takes away one condition and keeps the other: first the password method, then the
// guest permissions.
TEST_F(GuestLoginTest, UnavailableWithoutThePasswordMethodOrGuestRights) {
  const struct {
    const char* auth;
    const char* perms;
  } cases[] = {{"Authentication=None", "GuestPermissions=v"},
               {"Authentication=TvqAuth", "GuestPermissions="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    ScopedArg auth(c.auth);
    ScopedArg perms(c.perms);
    // The default and the user's choice both say on, so only the missing condition can account for
    // the zeros.
    ScopedArg enable("GuestAccessEnable=1");
    SModuleGuestLogin module(&core, verifiers);
    choose(true);
    EXPECT_EQ(ui.got["GuestLoginUi"], (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(guest(), nullptr);
  }
}

}  // namespace
}  // namespace smisc
