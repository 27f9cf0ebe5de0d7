// The print module on a real RFB server with reference viewers: only a
// session holding "r" gets printing traffic, and switching printing off
// takes the extension from live connections.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/print/SFeaturePrinting.h"
#include "libs/print/SModulePrint.h"
#include "libs/score/TestCore_test.h"
#include "tools/refviewer/FtWire.h"

namespace print {
namespace {

PrintingProblem usable() {
  return PrintingProblem::kNone;
}

struct ServerCore : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    if (server) server->setExtension(ext, enable);
  }
};

class SModulePrintServerTest : public svr::test::ServerTest {
 protected:
  SModulePrintServerTest() {
    core.server = server.get();
    module = std::make_unique<SModulePrint>(&core, &usable);
  }
  ~SModulePrintServerTest() override {
    module.reset();
    enableRemotePrintingParam().unsetParam(plat::kPriorityPreference, true);
  }
  // A viewer whose session holds `perms`, with "Printing" enabled and a
  // printer share advertised.
  std::unique_ptr<refviewer::Viewer> sharingViewer(const char* perms) {
    sessions.perms = perms;
    auto v = connected();
    EXPECT_EQ(step([&] {
                v->enableExtension("Printing", true);
                v->sendExtensionMsg("Printing", refviewer::ftwire::shareCtrl(1, false, 0x80));
                svr::test::roundTrip(*v);
              }),
              "");
    return v;
  }
  static bool anyPrinting(refviewer::Viewer& v) {
    for (const auto& m : v.extensionMessages())
      if (m.name == "Printing") return true;
    return false;
  }

  ServerCore core;
  std::unique_ptr<SModulePrint> module;
};

TEST_F(SModulePrintServerTest, OnlyASessionHoldingRGetsPrintingTraffic) {
  auto printer = sharingViewer("skpcqr");
  auto outsider = sharingViewer("skpcqt");
  EXPECT_EQ(printer->serverExtensions().count("Printing"), 1u);

  // The server asks for the listing of the printer share.
  std::string request;
  ASSERT_EQ(step([&] { request = printer->nextExtensionMessage("Printing"); }), "");
  refviewer::FtMsg m = refviewer::FtMsg::parse(request);
  EXPECT_EQ(m.type, refviewer::ftmsg::kReqShare);
  EXPECT_EQ(m.share, 1u);

  // Whatever the server wrote to the outsider came before this answer.
  ASSERT_EQ(step([&] { svr::test::roundTrip(*outsider); }), "");
  EXPECT_FALSE(anyPrinting(*outsider));
}

TEST_F(SModulePrintServerTest, SwitchedOffLiveConnectionsLoseTheExtension) {
  auto v = sharingViewer("skpcqr");
  ASSERT_EQ(v->serverExtensions().count("Printing"), 1u);

  enableRemotePrintingParam().setParam(false, plat::kPriorityPreference);
  module->configChanged(&core);
  ASSERT_EQ(step([&] { svr::test::roundTrip(*v); }), "");
  EXPECT_EQ(v->serverExtensions().count("Printing"), 0u);
  auto late = connected();
  ASSERT_EQ(step([&] { svr::test::roundTrip(*late); }), "");
  EXPECT_EQ(late->serverExtensions().count("Printing"), 0u);

  enableRemotePrintingParam().setParam(true, plat::kPriorityPreference);
  module->configChanged(&core);
  ASSERT_EQ(step([&] { svr::test::roundTrip(*v); }), "");
  EXPECT_EQ(v->serverExtensions().count("Printing"), 1u);
}

}  // namespace
}  // namespace print
