// The small switch-like features: the proxy configuration's owner and
// status line, the "MultiSurface" offer, the monitor-selection rights and
// the offer of protocol 6.0 and the desktop's audio, the product's address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/unix/AudioSourcePulse.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/rfb/Extension.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SProtoV6.h"
#include "kqcore/libs/svr/SMonitorSelectMgr.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/ServerMode.h"
#include "libs/score/StatusDb.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/FeatureMonitorSelect.h"
#include "libs/smisc/FeatureMultiSurface.h"
#include "libs/smisc/FeatureProxy.h"
#include "libs/smisc/SFeatureAudio.h"
#include "libs/smisc/SFeatureRfb6.h"
#include "libs/smisc/SModuleProductUri.h"

namespace smisc {
namespace {

struct ExtensionCore : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    if (enable)
      extensions.push_back(ext);
    else
      std::erase(extensions, ext);
  }
  std::vector<rfb::SExtension*> extensions;
};

class SmallFeaturesTest : public ::testing::Test {
 protected:
  SmallFeaturesTest() {
    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    peerIpc.ioAccept(new io::FdIo(fds[1], true, false));
    core.infoDb = &info;
    for (const char* path : {"Dgn", "Dgn/Server"}) coreStatus.addNode(path, 0, true).publish();
  }
  ~SmallFeaturesTest() override { mgr.addCore(&core, false); }
  void start() {
    mgr.setAllEnabled(true);
    mgr.addCore(&core, true);
  }
  std::string text(const char* path) {
    score::StatusDb::Node* n = info.findNode(path);
    return n && n->getAttr("text") ? n->getAttr("text") : "<none>";
  }

  io::FdSelectManager loop;
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc peerIpc{nullptr, "Ui"};
  score::StatusDb info{"Info", &serverIpc, false};
  score::StatusDb::Owner coreStatus{&info};
  ExtensionCore core;
  score::SFeatureManager mgr;
};

TEST_F(SmallFeaturesTest, ProxyOwnsTheConfigurationAndShowsIt) {
  http::ProxyConfig* before = http::ProxyConfig::current();
  auto* proxy = new FeatureProxy(&mgr);
  EXPECT_EQ(http::ProxyConfig::current(), &proxy->config());
  start();
  for (auto [server, shown] :
       {std::pair{"", "Proxy: None"},
        {"<system>", "Proxy: System"},
        {"http://proxy.test:3128", "Proxy: http://proxy.test:3128"},
        // The proxy's password is not shown.
        {"http://u:pw@proxy.test:3128", "Proxy: http://***:***@proxy.test:3128"}}) {
    proxy->config().setServer(server);
    for (score::SModule* m : core.modules) m->updateStatus(&core);
    EXPECT_EQ(text("Dgn/Server/Proxy"), shown);
  }
  proxy->config().setServer("<system>");
  mgr.addCore(&core, false);
  EXPECT_EQ(text("Dgn/Server/Proxy"), "<none>");
  delete proxy;
  EXPECT_EQ(http::ProxyConfig::current(), nullptr);
  http::ProxyConfig::current() = before;
}

TEST_F(SmallFeaturesTest, MultiSurfaceIsOfferedWhileEnabled) {
  auto* feature = new FeatureMultiSurface(&mgr);
  start();
  ASSERT_EQ(core.extensions.size(), 1u);
  EXPECT_STREQ(core.extensions[0]->getName(), "MultiSurface");
  feature->setEnabled(false);
  EXPECT_TRUE(core.extensions.empty());
}

TEST_F(SmallFeaturesTest, Rfb6IsOfferedOnlyWhileEnabled) {
  auto* feature = new SFeatureRfb6(&mgr);
  start();
  EXPECT_EQ(rfb::findSProtoFactory(6), &rfb::SProtoV6Factory::instance());
  feature->setEnabled(false);
  EXPECT_EQ(rfb::findSProtoFactory(6), nullptr);
  feature->setEnabled(true);
  delete feature;
  EXPECT_EQ(rfb::findSProtoFactory(6), nullptr);
}

TEST_F(SmallFeaturesTest, AudioFollowsAudioEnableAndInServiceModeTheDesktopUser) {
  new SFeatureAudio(&mgr);
  start();
  auto module = [this] {
    return core.modules.size() == 1 ? dynamic_cast<SModuleAudio*>(core.modules[0]) : nullptr;
  };
  ASSERT_NE(module(), nullptr);
  // Outside service mode the server's own sound server is used.
  score::setDesktopUid(4321);
  module()->desktopUserChanged(&core);
  EXPECT_EQ(module()->source()->captureParams().desktopUid, -1);
  score::setServerMode(score::kModeService);
  module()->desktopUserChanged(&core);
  EXPECT_EQ(module()->source()->captureParams().desktopUid, 4321);
  score::setServerMode(score::kModeUser);
  score::resetDesktopUid();

  audioEnableParam().setParam(false, 50);
  EXPECT_TRUE(core.modules.empty());
  audioEnableParam().unsetParam(50, true);
  EXPECT_NE(module(), nullptr);
}

// Every status refresh tells the user interface the product's address; one
// too long for the message is not sent cut.
TEST_F(SmallFeaturesTest, ProductUriGoesToTheUserInterface) {
  struct Reader : io::MsgIpc::Reader {
    bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
      got.push_back(in.readString8(false).c_str());
      return true;
    }
    std::vector<std::string> got;
  } reader;
  peerIpc.addReader("productUri", &reader);
  core.uiIpc = &serverIpc;
  new SFeatureProductUri(&mgr);
  start();
  ASSERT_EQ(core.modules.size(), 1u);
  plat::ConfigParameter* param = plat::Configuration::global().getParam("_ProductUri");
  ASSERT_NE(param, nullptr);
  const std::string longUri = "https://www.test/" + std::string(300, 'p');
  const std::vector<std::string> uris{"https://www.test/", "", longUri};
  for (const std::string& uri : uris) {
    param->setParam(uri.c_str(), 50);
    core.modules[0]->updateStatus(&core);
  }
  param->unsetParam(50, true);
  for (int i = 0; i < 100 && reader.got.size() < uris.size(); i++) loop.processEvents(20);
  EXPECT_EQ(reader.got, (std::vector<std::string>{"https://www.test/", "", ""}));
  peerIpc.removeReader(&reader);
}

TEST_F(SmallFeaturesTest, MonitorSelectionNeedsKeyboardOrPointer) {
  new FeatureMonitorSelect(&mgr);
  start();
  ASSERT_EQ(core.modules.size(), 1u);
  auto* checker = dynamic_cast<svr::SMonitorSelectMgr::PermsChecker*>(core.modules[0]);
  ASSERT_NE(checker, nullptr);
  for (auto [perms, allowed] : {std::pair{"v", false}, {"p", true}, {"k", true}, {"vt", false}})
    EXPECT_EQ(checker->isAllowed(kqauth::Permissions(perms)), allowed) << perms;
}

}  // namespace
}  // namespace smisc
