// The print module on a test core: the "Ui" channel is a real socket pair;
// whether printing can work here is the test's to say.
#include "libs/print/SModulePrint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/ft/FtLoopback_test.h"
#include "libs/print/PrintShare.h"
#include "libs/print/SFeaturePrinting.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/TestCore_test.h"

namespace print {
namespace {

PrintingProblem problemHere = PrintingProblem::kNone;
PrintingProblem usable() {
  return problemHere;
}

struct Core : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    extensions.emplace_back(ext, enable);
  }
  std::vector<std::pair<rfb::SExtension*, bool>> extensions;
};

// One end of "Ui": keeps each "defaultPrinter" name, counts the test's
// "ping"s.
struct UiEnd : io::MsgIpc::Callback, io::MsgIpc::Reader {
  explicit UiEnd(const char* reads) {
    ipc = &channel;
    channel.addReader(reads, this);
  }
  ~UiEnd() override {
    channel.removeReader(this);
    ipc = nullptr;
  }
  void ipcClosed(io::MsgIpc*) override { closed = true; }
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    if (std::strcmp(name, "ping") == 0)
      pings++;
    else
      printers.emplace_back(in.readString8(false).c_str());
    return true;
  }
  io::MsgIpc channel{this, "Ui"};
  std::vector<std::string> printers;
  int pings = 0;
  bool closed = false;
};

class SModulePrintTest : public ::testing::Test {
 protected:
  SModulePrintTest() { core.uiIpc = &server.channel; }
  ~SModulePrintTest() override {
    module.reset();
    enableRemotePrintingParam().unsetParam(plat::kPriorityPreference, true);
    allowChangeDefaultPrinterParam().unsetParam(plat::kPriorityPreference, true);
    problemHere = PrintingProblem::kNone;
  }
  void connectUi() {
    int fds[2];
    iotest::socketPair(fds);
    server.channel.ioAccept(new io::FdIo(fds[0], true, false));
    ui.channel.ioAccept(new io::FdIo(fds[1], true, false));
  }
  void make() {
    module = std::make_unique<SModulePrint>(&core, &usable);
    ext = &module->extension();
  }
  bool run(const std::function<bool()>& done) { return iotest::runUntil(loop, done); }
  // Waits until everything the module sent so far has arrived, then forgets it.
  void drain() {
    module->setDefaultPrinter("mark");
    ASSERT_TRUE(run([&] { return !ui.printers.empty() && ui.printers.back() == "mark"; }));
    ui.printers.clear();
    iotest::CaptureDest::instance().clear();
  }
  // The extension's last state on the server: 1 offered, 0 removed, -1 never set.
  int offered() const {
    if (core.extensions.empty()) return -1;
    EXPECT_EQ(core.extensions.back().first, ext);
    return core.extensions.back().second ? 1 : 0;
  }
  // A viewer's printer that asks to be the default, its queue made.
  void addDefaultPrinter(const char* queue) {
    PrintShare share;
    share.flags = 0x80;
    const std::string ini = "[Printer]\nVersion=1.0\nPrintFormats=PDF\nMakeDefault=1\n";
    share.entries.emplace_back("office.ini", ini.size());
    std::fputs(ini.c_str(), *share.entries.back().tempFile);
    std::fflush(*share.entries.back().tempFile);
    module->connectionManager()->printersDownloaded(&viewer, 1, share);
    ASSERT_FALSE(module->connectionManager()->getPrinters().empty());
    module->connectionManager()->getPrinters().back()->cupsName = queue;
  }

  io::FdSelectManager loop;
  UiEnd server{"ping"};
  UiEnd ui{"defaultPrinter"};
  Core core;
  // The core's event database, where a test puts it in.
  io::MsgIpc eventChannel{nullptr, "Ui"};
  score::StatusEventDb events{&eventChannel, false};
  ft::test::LoopConnection viewer;
  std::unique_ptr<SModulePrint> module;
  // The last module's extension.
  rfb::SExtension* ext = nullptr;
};

TEST_F(SModulePrintTest, ExtensionOfferedOnlyWhileEnabledAndUsable) {
  iotest::ScopedLog log("SModulePrint:iotest:100");
  struct Case {
    bool enabled;
    bool usable;
    int offered;
    bool manager;
  };
  const Case cases[] = {
      {true, true, 1, true},
      {true, false, 0, false},
      {false, true, 0, false},
      {false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.enabled) + "," + std::to_string(c.usable));
    iotest::CaptureDest::instance().clear();
    core.extensions.clear();
    enableRemotePrintingParam().setParam(c.enabled, plat::kPriorityPreference);
    problemHere = c.usable ? PrintingProblem::kNone : PrintingProblem::kNoCups;
    make();
    EXPECT_EQ(offered(), c.offered);
    EXPECT_EQ(module->connectionManager() != nullptr, c.manager);
    EXPECT_EQ(module->extension().getConnectionManager(), module->connectionManager());
    // Only an enabled pass asks, and says why nothing is offered.
    EXPECT_EQ(iotest::CaptureDest::instance().count(
                  "SModulePrint", "Printing disabled - CUPS tvq printer driver not available."),
              c.enabled && !c.usable ? 1 : 0);
    module.reset();
    EXPECT_EQ(offered(), 0) << "removed with the module";
  }
}

TEST_F(SModulePrintTest, AMissingBackendTurnsPrintingOffWithOneLogLineAndOneEvent) {
  iotest::ScopedLog log("SModulePrint:iotest:100");
  core.eventDb = &events;
  auto lines = [] {
    return iotest::CaptureDest::instance().count(
        "SModulePrint", "not available: the backend program ktvqprintbackend is not installed as");
  };
  auto raised = [&] { return events.getEvent("PrintBackendMissing") != nullptr; };
  problemHere = PrintingProblem::kNoBackend;
  make();
  for (int pass = 0; pass < 3; pass++) module->configChanged(&core);
  EXPECT_EQ(offered(), 0);
  EXPECT_EQ(lines(), 1);
  ASSERT_TRUE(raised());
  EXPECT_NE(std::string(events.getEvent("PrintBackendMissing")->description.c_str())
                .find(cupsBackendPathParam().c_str()),
            std::string::npos);

  // Switched off, nobody needs to hear of it; back on, once again.
  enableRemotePrintingParam().setParam(false, plat::kPriorityPreference);
  module->configChanged(&core);
  EXPECT_FALSE(raised());
  enableRemotePrintingParam().setParam(true, plat::kPriorityPreference);
  module->configChanged(&core);
  module->configChanged(&core);
  EXPECT_TRUE(raised());
  EXPECT_EQ(lines(), 2);

  // Installed: printing is on, the event goes.
  problemHere = PrintingProblem::kNone;
  module->configChanged(&core);
  EXPECT_EQ(offered(), 1);
  EXPECT_FALSE(raised());
  problemHere = PrintingProblem::kNoBackend;
  module->configChanged(&core);
  EXPECT_TRUE(raised());
  module.reset();
  EXPECT_FALSE(raised()) << "the event goes with the module";
}

TEST_F(SModulePrintTest, SwitchingOffRemovesTheExtensionAndKeepsTheManager) {
  make();
  ASSERT_EQ(offered(), 1);
  SPrintConnMgr* manager = module->connectionManager();
  ASSERT_NE(manager, nullptr);

  // A viewer whose connection does not hear of the switch (its peer gone,
  // or here a core that tells nobody) must not stay on the extension.
  module->extension().peerExtensionEnabled(&viewer, "Printing", true);
  ASSERT_TRUE(module->extension().hasConnection(&viewer));

  enableRemotePrintingParam().setParam(false, plat::kPriorityPreference);
  module->configChanged(&core);
  EXPECT_EQ(offered(), 0);
  EXPECT_EQ(module->connectionManager(), manager);
  EXPECT_FALSE(module->extension().hasConnection(&viewer));

  enableRemotePrintingParam().setParam(true, plat::kPriorityPreference);
  module->configChanged(&core);
  EXPECT_EQ(offered(), 1);
  EXPECT_EQ(module->connectionManager(), manager) << "the same manager again";

  // Printing stops working: the extension goes, the manager stays.
  problemHere = PrintingProblem::kNoCups;
  module->configChanged(&core);
  EXPECT_EQ(offered(), 0);
  EXPECT_EQ(module->connectionManager(), manager);
}

TEST_F(SModulePrintTest, DefaultPrinterGoesToTheConnectedUserInterface) {
  iotest::ScopedLog log("SModulePrint:iotest:100");
  connectUi();
  make();
  // The manager's first pass: no printers yet.
  ASSERT_TRUE(run([&] { return !ui.printers.empty(); }));
  EXPECT_EQ(ui.printers[0], "");
  drain();

  addDefaultPrinter("q_office");
  drain();
  module->uiConnected(true);
  // Not allowed to change the default: always an empty name.
  allowChangeDefaultPrinterParam().setParam(false, plat::kPriorityPreference);
  module->uiConnected(true);
  // Losing the user interface sends nothing.
  module->uiConnected(false);
  ASSERT_TRUE(run([&] { return ui.printers.size() == 2; }));
  EXPECT_EQ(ui.printers, (std::vector<std::string>{"q_office", ""}));
  EXPECT_EQ(
      iotest::CaptureDest::instance().count("SModulePrint", "set printer q_office as default"), 1);
  EXPECT_EQ(iotest::CaptureDest::instance().count("SModulePrint", "set printer (none) as default"),
            1);
}

TEST_F(SModulePrintTest, NothingIsSentWithoutUserInterfaceAndTheDefaultOnConnect) {
  make();
  addDefaultPrinter("q_office");
  module->setDefaultPrinter("q_early");
  module->uiConnected(true);

  connectUi();
  module->uiConnected(true);
  module->setDefaultPrinter(nullptr);
  // Anything written before the connect would have come first.
  ASSERT_TRUE(run([&] { return ui.printers.size() == 2; }));
  EXPECT_EQ(ui.printers, (std::vector<std::string>{"q_office", ""}));
  drain();
}

TEST_F(SModulePrintTest, CheckPrinterDriverIsConsumedWhateverItsBody) {
  iotest::ScopedLog log("Ipc:iotest:100");
  connectUi();
  make();
  for (const std::string& body : {std::string(), std::string("\x05junk and more", 14)}) {
    rdr::FramedOutStream& os = ui.channel.writeMsg("checkPrinterDriver");
    os.writeBytes(body.data(), int(body.size()));
    os.endMsg(true);
  }
  ui.channel.writeMsg("ping").endMsg(true);
  ASSERT_TRUE(run([&] { return server.pings == 1; }));
  EXPECT_FALSE(server.closed);
  EXPECT_EQ(iotest::CaptureDest::instance().count("Ipc", "checkPrinterDriver"), 0);

  // Without the module the message has no reader.
  module.reset();
  ui.channel.writeMsg("checkPrinterDriver").endMsg(true);
  ui.channel.writeMsg("ping").endMsg(true);
  ASSERT_TRUE(run([&] { return server.pings == 2; }));
  EXPECT_EQ(iotest::CaptureDest::instance().count("Ipc", "checkPrinterDriver"), 1);
}

}  // namespace
}  // namespace print
