// The cloud join feature and its module in one process, as the user
// interface sees them over its channel: the mirrored "Dgn/Cloud" tree, the
// "CloudJoin" event, "cloudRefreshAllowed", and "refreshCloudStatus" going to
// the fake directory through the package's bootstrap server.
#include "libs/hostedremoteaccess/SModuleCloudJoin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Time.h"
#include "libs/hostedremoteaccess/AcctTestUtil_test.h"
#include "libs/hostedremoteaccess/CloudConfig.h"
#include "libs/hostedremoteaccess/CloudPackage_test.h"
#include "libs/hostedremoteaccess/PackageFixture_test.h"
#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/TestCore_test.h"

namespace hostedremoteaccess {
namespace {

using test::FakeAnswer;

// The user interface's end: what "cloudRefreshAllowed" last carried.
struct UiSide : io::MsgIpc::Reader {
  explicit UiSide(io::MsgIpc* channel) {
    ipc = channel;
    channel->addReader("cloudRefreshAllowed", this);
  }
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    refreshAllowed = in.readU8();
    return true;
  }
  int refreshAllowed = -1;
};

struct Access : SModuleCloudJoin::AccessCallback {
  bool isCloudAccessEnabled() override { return enabled; }
  void cloudJoinStatusChanged() override { changes++; }
  bool refreshNow() override { return pending; }
  bool enabled = false;
  bool pending = false;
  int changes = 0;
};

class CloudJoinModuleTest : public test::PackageFixture {
 protected:
  void SetUp() override {
    test::PackageFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(test::serveDirectoryList(*fake, node(0)));

    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    uiIpc.ioAccept(new io::FdIo(fds[1], true, false));
    core.uiIpc = &serverIpc;
    core.infoDb = &info;
    core.eventDb = &events;
    // What the core-status module makes.
    base.addNode("Dgn", 0, false).publish();
  }
  void TearDown() override {
    module.reset();
    features.reset();
    test::PackageFixture::TearDown();
  }
  void makeFeature() {
    features = std::make_unique<score::SFeatureManager>();
    feature = new SFeatureCloudJoin(features.get());
    module = std::make_unique<SModuleCloudJoin>(&core, feature);
    feature->serverStarted();
  }
  JoinMgr& mgr() { return feature->joinMgr(); }
  // Registers through the fixture's own client into the feature's store,
  // then reloads as a "reload" from the join command would.
  void joinAndReload() {
    CredentialsStore store(&getCloudStore(false), false);
    registerServer(store);
    module->reload();
    settle();
  }
  // Asks for a renewal as the user interface does, and waits for its end.
  void refreshFromUi() {
    size_t before = fake->log().size();
    rdr::FramedOutStream& os = uiIpc.writeMsg("refreshCloudStatus");
    os.endMsg(true);
    ASSERT_TRUE(runUntil([&] {
      return fake->log().size() > before && mgr().creds() && !mgr().creds()->renewing();
    }));
    settle();
  }
  std::string mirrored(const std::string& path, const char* attr = "text") {
    const score::StatusDb::Node* n = mirror.findNode(path.c_str());
    const char* t = n ? n->getAttr(attr) : nullptr;
    return t ? t : "(none)";
  }
  std::vector<std::string> cloudChildren() {
    std::vector<std::string> out;
    if (const score::StatusDb::Node* n = mirror.findNode("Dgn/Cloud"))
      for (const auto& c : n->children()) out.push_back(c->getName());
    return out;
  }
  std::string renewalPath() {
    return "/node0/directory/1.0/servers/" + std::string(mgr().creds()->data().serverId.c_str());
  }

  loc::LocaleSetter locale{"en_US"};
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc uiIpc{nullptr, "Ui"};
  score::StatusDb info{"Info", &serverIpc, false};
  score::StatusEventDb events{&serverIpc, false};
  score::StatusDb mirror{"Info", &uiIpc, true};
  score::StatusDb eventMirror{"Event", &uiIpc, true};
  score::StatusDb::Owner base{&info};
  UiSide ui{&uiIpc};
  score::TestCore core;
  std::unique_ptr<score::SFeatureManager> features;
  SFeatureCloudJoin* feature = nullptr;
  std::unique_ptr<SModuleCloudJoin> module;
};

TEST_F(CloudJoinModuleTest, StatusFollowsTheMembershipAndItsRenewals) {
  makeFeature();
  ASSERT_TRUE(mgr().initError().isNull()) << mgr().initError().c_str();
  module->updateStatus(&core);
  settle();
  EXPECT_EQ(mirrored("Dgn/Cloud"), "Korvane services");
  EXPECT_EQ(cloudChildren(), std::vector<std::string>{"Status"});
  EXPECT_EQ(mirrored("Dgn/Cloud/Status"), "Status: Not joined");
  EXPECT_EQ(ui.refreshAllowed, 0);
  EXPECT_EQ(eventMirror.findNode("CloudJoin"), nullptr);

  // Joined, never renewed: no last check, and the next one is due from the
  // directory's renewal time.
  joinAndReload();
  const SCredentialsData& d = mgr().creds()->data();
  ASSERT_TRUE(d.isJoined());
  EXPECT_EQ(ui.refreshAllowed, 1);
  EXPECT_EQ(cloudChildren(),
            (std::vector<std::string>{"ServerName", "TeamName", "Status", "NextRenewal"}));
  EXPECT_EQ(mirrored("Dgn/Cloud/ServerName"), "Server name: box");
  EXPECT_EQ(mirrored("Dgn/Cloud/TeamName"), "Team name: " + std::string(d.team.name.c_str()));
  EXPECT_NE(mirrored("Dgn/Cloud/Status"), "Status: Not joined");
  EXPECT_EQ(mirrored("Dgn/Cloud/NextRenewal").rfind("Next status check: 20", 0), 0u)
      << mirrored("Dgn/Cloud/NextRenewal");
  EXPECT_EQ(mirrored("Dgn/Cloud/NextRenewal").back(), 'Z');

  // The user interface's refresh renews at once through the package's
  // bootstrap server and the directory it names.
  refreshFromUi();
  EXPECT_EQ(fake->log().back().path, renewalPath());
  EXPECT_EQ(mirrored("Dgn/Cloud/LastRenewal").rfind("Last status check: 20", 0), 0u)
      << mirrored("Dgn/Cloud/LastRenewal");
  EXPECT_EQ(mirror.findNode("Dgn/Cloud/RenewalError"), nullptr);
  EXPECT_EQ(eventMirror.findNode("CloudJoin"), nullptr);
}

// Each failed renewal shows its status text under "Dgn/Cloud" and the event
// that goes with it; a network problem is left to the cloud access module
// while cloud access is enabled.
TEST_F(CloudJoinModuleTest, RenewalFailuresShowTheirEvent) {
  makeFeature();
  Access access;
  module->setAccessCallback(&access);
  joinAndReload();
  FakeAnswer down = FakeAnswer::withStatus(500);
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool accessEnabled;
    std::string errorPrefix;
    std::string title;  // "(none)": no event
    std::string recovery, resolver;
  } cases[] = {
      {"bad request", FakeAnswer::withStatus(400), false, "Renewal error: General (",
       "Error connecting to Korvane services", "0", "(none)"},
      {"network, no cloud access", down, false, "Renewal error: Network (",
       "Temporarily disconnected from Korvane services", "0", "(none)"},
      {"network, cloud access reports it", down, true, "Renewal error: Network (", "(none)", "",
       ""},
      {"obsolete", FakeAnswer::withStatus(402), false, "Renewal error: Obsolete",
       "Korvane Lumaris update required", "4", "CloudJoinOnlineEvent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    access.enabled = c.accessEnabled;
    int changes = access.changes;
    ASSERT_TRUE(fake->script("POST", renewalPath(), {c.answer}));
    refreshFromUi();
    EXPECT_GT(access.changes, changes) << "the cloud access module is told";
    EXPECT_EQ(mirrored("Dgn/Cloud/RenewalError").rfind(c.errorPrefix, 0), 0u)
        << mirrored("Dgn/Cloud/RenewalError");
    const score::StatusDb::Node* event = eventMirror.findNode("CloudJoin");
    if (c.title == "(none)") {
      EXPECT_EQ(event, nullptr);
      continue;
    }
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(std::string(event->getAttr("title")), c.title);
    EXPECT_EQ(std::string(event->getAttr("recovery")), c.recovery);
    const char* resolver = event->getAttr("resolver");
    EXPECT_EQ(std::string(resolver ? resolver : "(none)"), c.resolver);
  }
  EXPECT_EQ(mgr().status(), JoinStatus::Obsolete);

  // A refresh with the cloud access module's check pending is its own.
  access.pending = true;
  size_t before = fake->log().size();
  rdr::FramedOutStream& os = uiIpc.writeMsg("refreshCloudStatus");
  os.endMsg(true);
  settle();
  EXPECT_EQ(fake->log().size(), before);
  EXPECT_FALSE(mgr().creds()->renewing());
  module->setAccessCallback(nullptr);
}

// While a new principal is being asked for, the server is shown as waiting
// for maintenance: an Info event, gone once the renewal brought one.
TEST_F(CloudJoinModuleTest, PrincipalRefreshShowsMaintenanceUntilRenewed) {
  makeFeature();
  joinAndReload();
  mgr().requestPrincipalRefresh();
  const score::StatusDb::Node* error = info.findNode("Dgn/Cloud/RenewalError");
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->getAttr("text"), "Renewal error: Principal");
  const score::StatusDb::Node* event = events.findNode("CloudJoin");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->getOrder(), 0u) << "severity Info";
  EXPECT_STREQ(event->getAttr("description"),
               "Korvane Lumaris cannot currently contact Korvane services due to essential "
               "maintenance.");
  ASSERT_TRUE(runUntil([&] { return !mgr().creds()->renewing(); }));
  settle();
  EXPECT_EQ(mgr().status(), JoinStatus::None);
  EXPECT_EQ(eventMirror.findNode("CloudJoin"), nullptr);
  EXPECT_EQ(mirror.findNode("Dgn/Cloud/RenewalError"), nullptr);
}

// A package the services cannot start from shows the general event with
// the reason, and nothing else; a refresh request then does nothing.
TEST_F(CloudJoinModuleTest, ServicesThatCannotStartShowTheirError) {
  writePackage("not a package");
  makeFeature();
  ASSERT_FALSE(mgr().initError().isNull());
  module->updateStatus(&core);
  rdr::FramedOutStream& os = uiIpc.writeMsg("refreshCloudStatus");
  os.endMsg(true);
  settle();
  EXPECT_EQ(mirror.findNode("Dgn/Cloud"), nullptr);
  const score::StatusDb::Node* event = eventMirror.findNode("CloudJoin");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(std::string(event->getAttr("title")), "Error connecting to Korvane services");
  EXPECT_NE(std::string(event->getAttr("description")).find(mgr().initError().c_str()),
            std::string::npos);
  EXPECT_TRUE(fake->log().empty());
}

}  // namespace
}  // namespace hostedremoteaccess
