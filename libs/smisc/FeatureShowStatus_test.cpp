#include "libs/smisc/FeatureShowStatus.h"

#include <gtest/gtest.h>

#include "kqcore/base/io/CtrlComms.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "libs/score/TestCore_test.h"

namespace smisc {
namespace {

struct Owner : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override {}
};

// A core with a control hub that counts how often the status was shown.
struct ShowCore : score::TestCore {
  void showStatus() override { shown++; }
  io::CtrlComms* getCtrlComms() override { return &hub; }
  io::CtrlComms hub;
  int shown = 0;
};

// Requests that come while no user interface is connected wait for it, and
// several of them are delivered once.
TEST(SModuleShowStatusTest, RequestsWaitForTheUserInterfaceAndComeOnce) {
  io::FdSelectManager mgr;
  ShowCore core;
  Owner owner;
  io::MsgIpc ui(&owner, "Ui");
  core.uiIpc = &ui;
  SModuleShowStatus module(&core);

  int fds[2];
  iotest::socketPair(fds);
  core.hub.ioAccept(new io::FdIo(fds[0], true, false));
  io::MsgIpc client(&owner, "client");
  client.ioAccept(new io::FdIo(fds[1], true, false));
  client.writeMsg("showStatus").endMsg(true);
  client.writeMsg("showStatus").endMsg(true);
  client.writeMsg("unrelated").endMsg(true);
  client.writeMsg("showStatus").endMsg(true);
  // The hub answers the unknown name, so it has read past both requests.
  struct Seen : io::MsgIpc::Reader {
    bool readMsg(const char*, rdr::InStream&, io::MsgIpc*) override { return ++count, true; }
    int count = 0;
  } seen;
  client.addReader("badMsg", &seen);
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return seen.count == 1; }));
  EXPECT_EQ(core.shown, 0);

  module.uiConnected(true);
  EXPECT_EQ(core.shown, 1);
  module.uiConnected(true);
  EXPECT_EQ(core.shown, 1);

  // With the user interface attached a request is delivered at once.
  int uiFds[2];
  iotest::socketPair(uiFds);
  ui.ioAccept(new io::FdIo(uiFds[0], true, false));
  client.writeMsg("showStatus").endMsg(true);
  client.writeMsg("unrelated").endMsg(true);
  ASSERT_TRUE(iotest::runUntil(mgr, [&] { return seen.count == 2; }));
  EXPECT_EQ(core.shown, 2);
  client.removeReader(&seen);
  close(uiFds[1]);
}

}  // namespace
}  // namespace smisc
