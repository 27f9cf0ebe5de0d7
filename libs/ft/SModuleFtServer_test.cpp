// The module on a real RFB server with reference viewers: a share from the
// window reaches the viewers whose sessions hold "t", under one number.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/TcpIo.h"
#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/ft/MsgTestSupport_test.h"
#include "libs/ft/ProxyRelayFixture_test.h"
#include "libs/ft/SModuleFt.h"
#include "libs/score/TestCore_test.h"

namespace ft {
namespace {

struct ServerCore : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    if (server) server->setExtension(ext, enable);
  }
};

class SModuleFtServerTest : public svr::test::ServerTest {
 protected:
  SModuleFtServerTest() {
    core.server = server.get();
    module = std::make_unique<SModuleFt>(&core);
    module->updateStatus(&core);
  }
  ~SModuleFtServerTest() override {
    window.reset();
    module.reset();
  }
  // A viewer whose session holds `perms`, with "FileTransfer" enabled.
  std::unique_ptr<refviewer::Viewer> ftViewer(const char* perms) {
    sessions.perms = perms;
    auto v = connected();
    EXPECT_EQ(step([&] {
                v->enableExtension("FileTransfer", true);
                svr::test::roundTrip(*v);
              }),
              "");
    return v;
  }

  ServerCore core;
  std::unique_ptr<SModuleFt> module;
  std::unique_ptr<test::FarEnd> window;
};

TEST_F(SModuleFtServerTest, WindowShareReachesTheViewersHoldingT) {
  auto a = ftViewer("skpcqt");
  auto b = ftViewer("skpcqt");
  auto outsider = ftViewer("skpcq");

  int fds[2];
  ASSERT_TRUE(iotest::tcpLoopbackPair(fds));
  module->windowExtension().accept(new io::TcpIo(fds[0], true, false));
  window = std::make_unique<test::FarEnd>();
  window->attach(new io::TcpIo(fds[1], true, false));
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(std::make_unique<test::MemFileProxy>("note.txt", "hello"));
  window->share(std::move(files));

  std::string first, second;
  ASSERT_EQ(step([&] { first = a->nextExtensionMessage("FileTransfer"); }), "");
  ASSERT_EQ(step([&] { second = b->nextExtensionMessage("FileTransfer"); }), "");
  // ShareCtrl: type 1, the republished number, advertise.
  ASSERT_EQ(first.size(), 13u);
  EXPECT_EQ(first.substr(0, 4), test::u32(1));
  EXPECT_EQ(first.substr(8, 1), std::string(1, '\0'));
  EXPECT_EQ(first, second);

  // Whatever the server wrote to the outsider came before this answer.
  ASSERT_EQ(step([&] { svr::test::roundTrip(*outsider); }), "");
  for (const auto& m : outsider->extensionMessages()) EXPECT_NE(m.name, "FileTransfer");
}

}  // namespace
}  // namespace ft
