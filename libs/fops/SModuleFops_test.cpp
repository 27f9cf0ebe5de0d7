// The feature's module and its extensions on a real RFB server with
// reference viewers; the desktop-user helper is the test's, and the test
// plays each helper program on the other end of its launch pipe.
#include "libs/fops/SModuleFops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/fops/FopsParams.h"
#include "libs/fops/FopsTestSupport_test.h"
#include "libs/ftCommon/ShareFiles.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/MissingHelperNotice_test.h"
#include "libs/score/TestCore_test.h"

namespace fops {
namespace {

using test::FakeUserHelper;
using test::HelperEnd;

// Passes the module's choice on to the real server, so the tests can read the offers from there.
struct ServerCore : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    if (server) server->setExtension(ext, enable);
  }
};

// The user interface's end of the channel "Ui".
struct UiEnd : io::MsgIpc::Callback, io::MsgIpc::Reader {
  UiEnd() {
    ipc = &channel;
    channel.addReader("fopsNotification", this);
  }
  ~UiEnd() override {
    channel.removeReader(this);
    ipc = nullptr;
  }
  void ipcClosed(io::MsgIpc*) override {}
  // Reads in the order the proxy writes, the flag byte and then the name, and keeps them as text
  // such as "1 alice".
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    int started = in.readU8();
    notices.push_back(std::to_string(started) + " " + in.readString(1024, true).c_str());
    return true;
  }
  io::MsgIpc channel{this, "uiEnd"};
  std::vector<std::string> notices;
};

struct Quiet : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override {}
};

// Builds the expected payload of a short notice: one length byte, then the text. "ClientClose" has
// 11 letters, so it starts with the byte 11.
std::string notice(const char* text) {
  return std::string(1, char(std::strlen(text))) + text;
}

class FopsModuleTest : public svr::test::ServerTest {
 protected:
  FopsModuleTest() {
    ftCommon::shareFilesParam();
    int fds[2];
    iotest::socketPair(fds);
    serverUi.ioAccept(new io::FdIo(fds[0], true, false));
    ui.channel.ioAccept(new io::FdIo(fds[1], true, false));
    // All of the core must be filled in before start(), because the module's constructor already
    // uses it and makes its first offer.
    core.server = server.get();
    core.uiIpc = &serverUi;
    core.userHelper = &helper;
    core.eventDb = &events;
    // The letter t is the one that lets a viewer use file operations.
    sessions.perms = "skpcqt";
    score::setDesktopUid(uint32_t(getuid()));
  }
  ~FopsModuleTest() override {
    // The module's destructor still calls the core and through it the server, so it runs here
    // while both exist. The user id is global and is reset for the tests that follow.
    viewers.clear();
    module.reset();
    score::resetDesktopUid();
  }
  void start() { module = std::make_unique<SModuleFops>(&core); }

  std::set<std::string> offered() const {
    std::set<std::string> names;
    for (rfb::Extension* e : server->getExtensions()) {
      const char* name = e->getName();
      if (name && std::strncmp(name, "SFops", 5) == 0) names.insert(name);
    }
    return names;
  }
  refviewer::Viewer& newViewer() {
    viewers.push_back(connected());
    return *viewers.back();
  }
  // The round trip after the payload means the server has dealt with it on return, so a test can
  // look at the launches without waiting.
  void sendPayload(refviewer::Viewer& v, const std::string& payload) {
    EXPECT_EQ(step([&] {
                v.sendExtensionMsg("SFops", payload);
                svr::test::roundTrip(v);
              }),
              "");
  }
  std::string nextCFops(refviewer::Viewer& v) {
    std::string payload;
    EXPECT_EQ(step([&] { payload = v.nextExtensionMessage("CFops"); }), "");
    return payload;
  }
  // Every "CFops" the viewer has after a round trip.
  std::vector<std::string> cfopsSoFar(refviewer::Viewer& v) {
    // Anything the server has already sent arrives with the round trip, so an empty result can
    // show that nothing was said.
    EXPECT_EQ(step([&] { svr::test::roundTrip(v); }), "");
    std::vector<std::string> got;
    for (const auto& m : v.extensionMessages())
      if (m.name == "CFops") got.push_back(m.payload);
    return got;
  }
  bool waitFor(const std::function<bool()>& done) { return iotest::runUntil(mgr, done, 20000, 5); }

  UiEnd ui;
  // The order of these members counts: serverUi points to quiet, and events to serverUi, so each
  // must be destroyed after its user.
  Quiet quiet;
  io::MsgIpc serverUi{&quiet, "Ui"};
  FakeUserHelper helper;
  score::StatusEventDb events{&serverUi, false};
  ServerCore core;
  std::unique_ptr<SModuleFops> module;
  std::vector<std::unique_ptr<refviewer::Viewer>> viewers;
};

TEST_F(FopsModuleTest, OffersFollowTheParametersAndTheDesktopUser) {
  // Undoes the fixture's user id, so that the module starts without a desktop user.
  score::resetDesktopUid();
  start();
  const std::set<std::string> both{"SFops", "SFopsSupported"}, onlySupported{"SFopsSupported"};
  EXPECT_EQ(offered(), onlySupported) << "no desktop user yet";
  score::setDesktopUid(uint32_t(getuid()));
  module->desktopUserChanged(&core);
  EXPECT_EQ(offered(), both);
  {
    // The module follows this one at once, without a configuration pass.
    svr::test::ScopedParam legacy(useLegacyParam(), "1");
    EXPECT_EQ(offered(), std::set<std::string>{});
  }
  EXPECT_EQ(offered(), both);
  {
    svr::test::ScopedParam share(ftCommon::shareFilesParam(), "0");
    // The module has no callback on the sharing parameter, so the change shows only after this
    // call; the same holds once the old value is back.
    module->configChanged(&core);
    EXPECT_EQ(offered(), onlySupported);
  }
  module->configChanged(&core);
  EXPECT_EQ(offered(), both);
  module.reset();
  EXPECT_EQ(offered(), std::set<std::string>{});
}

TEST_F(FopsModuleTest, AMissingHelperWithdrawsSFopsAloneWithOneLineAndOneEvent) {
  iotest::ScopedLog log{"*:iotest:0"};
  std::string beside = score::helperProgramPath(SFopsConnProcess::kProgram).c_str();
  // No file has this name, so the access check fails and helperPath() throws.
  SFopsConnProcess::useUncheckedHelperPath((beside + ".gone").c_str());
  start();
  EXPECT_EQ(offered(), std::set<std::string>{"SFopsSupported"});
  // Two more updates find the helper missing again, yet the notice must stay a single one.
  module->desktopUserChanged(&core);
  module->configChanged(&core);
  EXPECT_EQ(offered(), std::set<std::string>{"SFopsSupported"});
  EXPECT_EQ(score::test::missingHelperNotice(events, "ktvqfopshelper", "file operations"), "");

  // Put back, it is offered again at the next change.
  SFopsConnProcess::useUncheckedHelperPath(beside.c_str());
  module->configChanged(&core);
  EXPECT_EQ(offered(), (std::set<std::string>{"SFops", "SFopsSupported"}));
  // Finding the helper again also takes back the status event.
  EXPECT_TRUE(events.getAllEvents().empty());
}

TEST_F(FopsModuleTest, LockWithdrawsWithClientCloseOnlyWhenTheParameterAsks) {
  start();
  refviewer::Viewer& v = newViewer();
  sendPayload(v, "a");
  ASSERT_EQ(helper.launches.size(), 1u);
  HelperEnd end;
  end.attach(helper, 0);
  ASSERT_TRUE(waitFor([&] { return end.bodies.size() == 1; }));

  module->desktopLockChanged(true);
  EXPECT_TRUE(offered().count("SFops")) << "the lock alone changes nothing";
  module->desktopLockChanged(false);
  // Setting the parameter while the desktop is unlocked withdraws nothing, as both conditions are
  // needed.
  svr::test::ScopedParam disable(disableAtLockParam(), "1");
  EXPECT_TRUE(offered().count("SFops"));
  module->desktopLockChanged(true);
  EXPECT_FALSE(offered().count("SFops"));
  EXPECT_TRUE(offered().count("SFopsSupported"));
  // The viewer hears of the withdrawal before its helper is destroyed.
  EXPECT_EQ(nextCFops(v), notice("ClientClose"));
  EXPECT_TRUE(waitFor([&] { return end.closed; })) << "the helper's pipe ends";
  module->desktopLockChanged(false);
  EXPECT_TRUE(offered().count("SFops"));
}

TEST_F(FopsModuleTest, PayloadsBeforeTheHelperConnectsFormOneInitialMessage) {
  start();
  refviewer::Viewer& v = newViewer();
  for (const char* p : {"one", "two", "three"}) sendPayload(v, p);
  ASSERT_EQ(helper.launches.size(), 1u) << "one helper per connection";
  std::string program = helper.launches[0].params.args.at(0).c_str();
  EXPECT_EQ(program.substr(program.rfind('/') + 1), "ktvqfopshelper");
  HelperEnd end;
  end.attach(helper, 0);
  // Sent after the connection, so it is a message of its own, while the three earlier payloads
  // were joined without any mark between them.
  sendPayload(v, "four");
  ASSERT_TRUE(waitFor([&] { return end.bodies.size() == 2; }));
  EXPECT_EQ(end.bodies, (std::vector<std::string>{"onetwothree", "four"}));
  EXPECT_EQ(helper.launches.size(), 1u);
}

TEST_F(FopsModuleTest, EveryHelperBodyBecomesOneCFops) {
  start();
  refviewer::Viewer& v = newViewer();
  sendPayload(v, "x");
  HelperEnd end;
  end.attach(helper, 0);
  std::string big(200000, '\0');
  // Seven is odd, so the pattern runs through all 256 byte values, zero included. At 200000 bytes
  // the body is also longer than one run of 65536.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7);
  for (const std::string& body : {std::string(), std::string("\x01"), big}) {
    end.send("fops", body);
    EXPECT_EQ(nextCFops(v), body) << body.size();
  }
}

TEST_F(FopsModuleTest, AHelperBodyBeyondTheBoundFailsTheViewerAndTheNextOneStillGoes) {
  start();
  refviewer::Viewer& v = newViewer();
  sendPayload(v, "x");
  HelperEnd end;
  end.attach(helper, 0);
  // One byte over the bound: the reply is dropped once 67108864 bytes are gathered, and reply_ is
  // cleared so that "after" arrives with nothing in front of it.
  end.send("fops", std::string(SFopsProxy::kMaxReply + 1, 'z'));
  end.send("fops", "after");
  EXPECT_EQ(nextCFops(v), notice("FopsFailed"));
  EXPECT_EQ(nextCFops(v), "after");
}

TEST_F(FopsModuleTest, NotificationsReachTheUiWithTheUserName) {
  start();
  refviewer::Viewer& v = newViewer();
  svr::SConn* conn = server->getClients().front();
  // The new session takes over the current permissions, so the merge adds the name and the viewer
  // may still transfer files.
  kqauth::SSessionWithPerms named("alice", "test", conn->getSessionWithPerms()->getPermissions());
  conn->getSessionWithPerms()->merge(named);
  sendPayload(v, "x");
  HelperEnd end;
  end.attach(helper, 0);
  end.send("fopsNotification", "\x07");
  // The length is given because a plain literal holding only a zero byte would make an empty
  // string.
  end.send("fopsNotification", std::string(1, '\0'));
  ASSERT_TRUE(waitFor([&] { return ui.notices.size() == 2; }));
  EXPECT_EQ(ui.notices, (std::vector<std::string>{"1 alice", "0 alice"}));
}

TEST_F(FopsModuleTest, AViewerWithoutTheTransferLetterMovesNothing) {
  // Set before the viewer connects, so that its session begins without the t.
  sessions.perms = "skpcq";
  start();
  refviewer::Viewer& v = newViewer();
  // The round trip inside also shows that the refused payload was consumed, as the messages behind
  // it are still understood.
  sendPayload(v, "list");
  EXPECT_TRUE(helper.launches.empty());
  EXPECT_TRUE(cfopsSoFar(v).empty());
}

TEST_F(FopsModuleTest, AHelperThatGoesFailsTheViewerAndTheNextPayloadStartsAFreshOne) {
  start();
  refviewer::Viewer& v = newViewer();
  refviewer::Viewer& other = newViewer();
  sendPayload(v, "old");
  sendPayload(other, "theirs");
  ASSERT_EQ(helper.launches.size(), 2u);
  auto first = std::make_unique<HelperEnd>();
  HelperEnd otherEnd;
  first->attach(helper, 0);
  otherEnd.attach(helper, 1);
  ASSERT_TRUE(waitFor([&] { return first->bodies.size() == 1; }));
  // Destroying the test's end closes the pipe, which the owner sees as ipcClosed().
  first.reset();
  EXPECT_EQ(nextCFops(v), notice("FopsFailed"));
  EXPECT_EQ(cfopsSoFar(v), std::vector<std::string>{}) << "one notice only";

  sendPayload(v, "new");
  ASSERT_EQ(helper.launches.size(), 3u);
  HelperEnd second;
  // Launches 0 and 1 belong to the first helpers of the two viewers, so the fresh one is index 2;
  // it gets "new" alone, without the "old" sent before.
  second.attach(helper, 2);
  ASSERT_TRUE(waitFor([&] { return second.bodies.size() == 1; }));
  EXPECT_EQ(second.bodies, std::vector<std::string>{"new"});
  EXPECT_FALSE(otherEnd.closed) << "the other viewer's helper stays";
}

TEST_F(FopsModuleTest, AFailedLaunchDropsWhatWasCollectedForIt) {
  start();
  refviewer::Viewer& v = newViewer();
  sendPayload(v, "rm -r");
  ASSERT_EQ(helper.launches.size(), 1u);
  // The failure comes while "rm -r" is still collected; were it kept, the helper started below
  // would receive it ahead of "ls".
  helper.launches[0].callback->launchFailed(&helper, plat::Exception("no such user"));
  EXPECT_EQ(nextCFops(v), notice("FopsFailed"));

  helper.refuse = true;
  sendPayload(v, "refused at once");
  EXPECT_EQ(nextCFops(v), notice("FopsFailed"));

  helper.refuse = false;
  sendPayload(v, "ls");
  // The refused attempt is not recorded, so "ls" is the second launch.
  ASSERT_EQ(helper.launches.size(), 2u);
  HelperEnd end;
  end.attach(helper, 1);
  ASSERT_TRUE(waitFor([&] { return end.bodies.size() == 1; }));
  EXPECT_EQ(end.bodies, std::vector<std::string>{"ls"});
}

TEST_F(FopsModuleTest, DisablingOneConnectionEndsOnlyItsHelper) {
  start();
  refviewer::Viewer& a = newViewer();
  refviewer::Viewer& b = newViewer();
  sendPayload(a, "a");
  sendPayload(b, "b");
  HelperEnd endA, endB;
  endA.attach(helper, 0);
  endB.attach(helper, 1);
  ASSERT_TRUE(waitFor([&] { return endA.bodies.size() == 1 && endB.bodies.size() == 1; }));
  // Called on the extension directly, for the connection of the viewer that came first.
  module->viaHelper().setEnabled(server->getClients().front(), false);
  EXPECT_TRUE(waitFor([&] { return endA.closed; }));
  sendPayload(b, "more");
  ASSERT_TRUE(waitFor([&] { return endB.bodies.size() == 2; }));
  EXPECT_FALSE(endB.closed);
  // Only closeAll() sends "ClientClose"; disabling a single connection just erases its owner.
  EXPECT_TRUE(cfopsSoFar(a).empty()) << "nothing is said to the viewer";
}

}  // namespace
}  // namespace fops
