// Floor control between a real RFB server and reference viewers: the
// feature's module on a test core, the status each viewer is told, which
// viewer's input reaches the desktop, and the legacy modes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/ConnNotifier.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/flrCtrl/FlrCtrlParams.h"
#include "libs/flrCtrl/SFeatureFloorControl.h"
#include "libs/flrCtrl/SFloorControl.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/TestCore_test.h"

namespace flrCtrl {
namespace {

using svr::test::ScopedParam;

struct ServerCore : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    if (server) server->setExtension(ext, enable);
  }
};

// The core tells its modules of permission changes.
struct ForwardPermissions : svr::ConnNotifier::Callback {
  void stateChanged(svr::SConn*, uint32_t) override {}
  void closed(svr::SConn*, uint32_t) override {}
  void permissionsChanged(svr::SConn* c, const kqauth::Permissions& previous) override {
    for (score::SModule* m : core->modules) m->permissionsChanged(c, previous);
  }
  score::TestCore* core = nullptr;
};

struct Status {
  int mayTake = -1;
  int isController = -1;
  bool operator==(const Status&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Status& s) {
  return os << "{" << s.mayTake << ", " << s.isController << "}";
}

constexpr Status kNone{};
constexpr Status kController{1, 1};
constexpr Status kFree{1, 0};
constexpr Status kTaken{0, 0};

class FloorControlTest : public svr::test::ServerTest {
 protected:
  FloorControlTest() {
    core.server = server.get();
    forward.core = &core;
    server->connNotifiers.insert(&forward);
    new SFeatureFloorControl(&features);
    features.setAllEnabled(true);
    features.addCore(&core, true);
  }
  ~FloorControlTest() override {
    features.addCore(&core, false);
    server->connNotifiers.erase(&forward);
  }

  SFloorControl* arbiter() {
    for (score::SModule* m : core.modules)
      if (auto* f = dynamic_cast<SModuleFloorControl*>(m)) return f->arbiter();
    return nullptr;
  }
  // A 4.1 viewer, with the extension enabled before ClientInit when capable.
  std::unique_ptr<refviewer::Viewer> join(bool capable, svr::SConn** conn = nullptr) {
    auto v = viewer();
    refviewer::ViewerOptions o;
    if (capable) o.extensions = {SFloorControlExtension::kName};
    EXPECT_EQ(step([&] { v->handshake(o); }), "");
    settle();
    if (conn) *conn = server->getClients().back();
    return v;
  }
  // The latest status the viewer has been sent, after everything it sent
  // before has been handled.
  Status status(refviewer::Viewer& v) {
    EXPECT_EQ(step([&] { svr::test::roundTrip(v); }), "");
    Status last;
    for (const auto& m : v.extensionMessages())
      if (m.name == SFloorControlExtension::kName && m.payload.size() == 2)
        last = {uint8_t(m.payload[0]), uint8_t(m.payload[1])};
    return last;
  }
  void request(refviewer::Viewer& v, bool take) {
    EXPECT_EQ(step([&] {
                v.sendExtensionMsg(SFloorControlExtension::kName, std::string(1, take ? 1 : 0));
                svr::test::roundTrip(v);
              }),
              "");
  }
  // Whether a key, a pointer move and a clipboard text of the viewer reach
  // the desktop: all of them or none.
  bool inputPasses(refviewer::Viewer& v) {
    size_t keys = desktop.keys.size(), pointers = desktop.pointers.size(),
           cuts = desktop.cuts.size();
    EXPECT_EQ(step([&] {
                v.keyEvent(0x61, true);
                v.keyEvent(0x61, false);
                v.pointerEvent(3, 4, 0);
                v.clientCutText("x");
                svr::test::roundTrip(v);
              }),
              "");
    bool key = desktop.keys.size() > keys, pointer = desktop.pointers.size() > pointers,
         cut = desktop.cuts.size() > cuts;
    EXPECT_TRUE(key == pointer && pointer == cut) << key << pointer << cut;
    return key;
  }

  ScopedParam enable{enableParam(), "1"};
  ServerCore core;
  ForwardPermissions forward;
  score::SFeatureManager features;
};

TEST_F(FloorControlTest, TheFloorIsTakenAndGivenUpOnlyByAsking) {
  auto first = join(true);
  auto second = join(true);
  // The first capable viewer to be initialised while the floor is free gets it.
  EXPECT_EQ(status(*first), kController);
  EXPECT_EQ(status(*second), kTaken);
  EXPECT_TRUE(inputPasses(*first));
  EXPECT_FALSE(inputPasses(*second));

  // Asking while somebody holds it changes nothing, for the controller too.
  request(*second, true);
  request(*first, true);
  EXPECT_EQ(arbiter()->getController(), server->getClients().front());
  // Only the controller can give it up.
  request(*second, false);
  EXPECT_EQ(status(*first), kController);

  request(*first, false);
  EXPECT_EQ(status(*first), kFree);
  EXPECT_EQ(status(*second), kFree);
  EXPECT_EQ(arbiter()->getController(), nullptr);
  // A capable viewer's input waits until it holds the floor.
  EXPECT_FALSE(inputPasses(*second));
  EXPECT_FALSE(inputPasses(*first));

  request(*second, true);
  EXPECT_EQ(status(*second), kController);
  EXPECT_EQ(status(*first), kTaken);
  EXPECT_TRUE(inputPasses(*second));
  EXPECT_FALSE(inputPasses(*first));
}

TEST_F(FloorControlTest, TheControllerLeavingFreesTheFloor) {
  auto first = join(true);
  auto second = join(true);
  ASSERT_EQ(status(*first), kController);
  first.reset();
  settle();
  EXPECT_EQ(status(*second), kFree);
  EXPECT_EQ(arbiter()->getController(), nullptr);
  request(*second, true);
  EXPECT_EQ(status(*second), kController);
}

TEST_F(FloorControlTest, ViewersWithoutInputRightsNeverGetTheFloor) {
  sessions.perms = "s";
  auto watcher = join(true);
  EXPECT_EQ(status(*watcher), kTaken);
  request(*watcher, true);
  EXPECT_EQ(arbiter()->getController(), nullptr);
  sessions.perms = "skp";
  auto worker = join(true);
  EXPECT_EQ(status(*worker), kController);
  EXPECT_EQ(status(*watcher), kTaken);
}

// The controller that loses its input rights loses the floor with them, so
// that another viewer can take it.
TEST_F(FloorControlTest, RevokingTheControllersInputFreesTheFloor) {
  svr::SConn* controller = nullptr;
  auto first = join(true, &controller);
  auto second = join(true);
  ASSERT_EQ(status(*first), kController);

  controller->getSessionWithPerms()->setPermissions(kqauth::Permissions("s"));
  settle();
  EXPECT_EQ(arbiter()->getController(), nullptr);
  EXPECT_EQ(status(*second), kFree);
  EXPECT_EQ(status(*first), kTaken);
  request(*first, true);
  EXPECT_EQ(arbiter()->getController(), nullptr);

  request(*second, true);
  EXPECT_EQ(status(*second), kController);
  EXPECT_TRUE(inputPasses(*second));

  // Another viewer's change leaves the controller alone.
  controller->getSessionWithPerms()->setPermissions(kqauth::Permissions("skp"));
  settle();
  EXPECT_EQ(status(*second), kController);
  EXPECT_EQ(status(*first), kTaken);
}

TEST_F(FloorControlTest, LegacyViewersFollowTheLegacyMode) {
  struct Case {
    const char* mode;
    bool stays;
    bool passesWhileFree;
  };
  const Case cases[] = {
      {"0", false, false},
      {"1", true, false},
      {"2", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedParam legacyMode(allowLegacyParam(), c.mode);
    if (!c.stays) {
      auto refused = viewer();
      std::string closed = step([&] { refused->handshake(refviewer::ViewerOptions()); });
      if (closed.empty()) closed = svr::test::closedWith(*refused);
      EXPECT_NE(closed.find("not compatible with floor control"), std::string::npos) << closed;
      continue;
    }
    auto legacy = join(false);
    EXPECT_EQ(status(*legacy), kNone);
    EXPECT_EQ(arbiter()->getController(), nullptr);
    EXPECT_EQ(inputPasses(*legacy), c.passesWhileFree);
    // The mode is read for every event.
    allowLegacyParam().setParam("1", 10);
    EXPECT_FALSE(inputPasses(*legacy));
    allowLegacyParam().setParam(c.mode, 10);
    auto capable = join(true);
    EXPECT_EQ(status(*capable), kController);
    EXPECT_FALSE(inputPasses(*legacy));
    request(*capable, false);
    EXPECT_EQ(inputPasses(*legacy), c.passesWhileFree);
    // A legacy viewer is never told a status and never takes the floor.
    request(*legacy, true);
    EXPECT_EQ(status(*legacy), kNone);
    EXPECT_EQ(arbiter()->getController(), nullptr);
  }
}

TEST_F(FloorControlTest, InputFromNoViewerPassesOnlyWhileTheFloorIsFree) {
  server->keyEvent(nullptr, 0x62, true);
  EXPECT_EQ(desktop.keys.size(), 1u);
  auto v = join(true);
  ASSERT_EQ(status(*v), kController);
  server->keyEvent(nullptr, 0x62, false);
  EXPECT_EQ(desktop.keys.size(), 1u);
}

// A request without its byte costs only its sender.
TEST_F(FloorControlTest, AnEmptyRequestCostsOnlyItsSender) {
  auto first = join(true);
  auto second = join(true);
  ASSERT_EQ(status(*first), kController);
  EXPECT_EQ(step([&] { first->sendExtensionMsg(SFloorControlExtension::kName, ""); }), "");
  EXPECT_FALSE(svr::test::closedWith(*first).empty());
  settle();
  EXPECT_EQ(status(*second), kFree);
  request(*second, true);
  EXPECT_EQ(status(*second), kController);
}

TEST_F(FloorControlTest, TurningTheFeatureOffRemovesTheFilter) {
  auto first = join(true);
  auto second = join(true);
  ASSERT_FALSE(inputPasses(*second));
  enableParam().setParam("0", 10);
  EXPECT_EQ(arbiter(), nullptr);
  EXPECT_TRUE(inputPasses(*second));
  enableParam().setParam("1", 10);
  // Back on: the floor is free and every capable viewer hears so.
  ASSERT_NE(arbiter(), nullptr);
  EXPECT_EQ(status(*first), kFree);
  EXPECT_EQ(status(*second), kFree);
  EXPECT_FALSE(inputPasses(*second));
}

}  // namespace
}  // namespace flrCtrl
