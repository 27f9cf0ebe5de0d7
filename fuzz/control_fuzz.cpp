// The control channel's requests as the server reads them: the input is a
// control client's messages (see FuzzIpc.h for the form) on a connection of
// the control hub, with the modules that answer them on a core of their own
// and a server with one viewer. "setConfig" is read and checked as the
// module does, but not applied, so that no run changes the process's
// settings (a log destination, say) for the runs after it.
#include <string>

#include "fuzz/FuzzConn.h"
#include "fuzz/FuzzIpc.h"
#include "fuzz/FuzzServer.h"
#include "kqcore/base/io/CtrlComms.h"
#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/plat/Configuration.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/FeatureShowStatus.h"
#include "libs/smisc/SModuleConfig.h"
#include "libs/smisc/SModuleCtrlCommsMisc.h"

namespace {

const char* const kNames[] = {"disconnClient", "reload",     "stop",
                              "getConfig",     "setConfig",  "getConnections",
                              "getParam",      "showStatus", "showStatusDialog"};

struct Core : score::TestCore {
  io::CtrlComms* getCtrlComms() override { return &ctrl; }
  io::CtrlComms ctrl;
};

struct Config : smisc::SModuleConfig {
  using SModuleConfig::SModuleConfig;
  void featureChanged(feature::Feature*) override {}
};

// "setConfig" up to the point where the module would apply it.
struct CheckOnly : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    plat::ParamValueMap settings;
    kqutil::FileConfig::readStream(in, settings, &plat::Configuration::global().getAliases());
    smisc::SModuleCtrlCommsMisc::checkSettings(settings);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static io::FdSelectManager* mgr = new io::FdSelectManager;
  {
    fuzz::Server server(*mgr);
    fuzz::Pair viewer;
    server.server->addClient(new io::FdIo(viewer.near(), true, false));
    viewer.feed(*mgr, fuzz::v41Start());
    // Outlives the hub, which tells its readers when a connection goes.
    CheckOnly checkOnly;
    Core core;
    core.server = server.server.get();
    smisc::SModuleCtrlCommsMisc misc(&core);
    Config config(&core, nullptr);
    smisc::SModuleShowStatus status(&core);
    core.ctrl.addReader("setConfig", &checkOnly);
    fuzz::ChannelPeer client("CtrlComms");
    core.ctrl.ioAccept(new os::UnixIo(nullptr, client.near(), false));
    client.writeMessages(*mgr, kNames, std::size(kNames), data, size);
    std::string sink;
    viewer.readAvailable(sink);
  }
  fuzz::settle(*mgr);
  return 0;
}
