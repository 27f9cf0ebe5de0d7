// Test fixture of the listener modules: a core with real status databases
// on a connected channel, the parents the core-status module would make, and
// the "IpListen", "TcpListen", "UdpListen" and "BindToAddress" features on
// their own manager.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/HostsAlias.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/TestCore_test.h"
#include "libs/smisc/IpListenParams.h"
#include "libs/smisc/SModuleBindToAddress.h"
#include "libs/smisc/SModuleIpListen.h"
#include "libs/smisc/SModuleTcpListen.h"
#include "libs/smisc/SModuleUdpListen.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc::test {

struct ListenCore : score::TestCore {
  uint32_t getInstanceNumber() override { return instance; }
  uint32_t instance = 0;
};

// Keeps what it is handed.
struct KeepingAcceptor : io::IoAcceptor {
  ~KeepingAcceptor() override {
    for (io::Io* io : accepted) delete io;
  }
  void ioAccept(io::Io* io) override { accepted.push_back(io); }
  std::vector<io::Io*> accepted;
};

class ListenTest : public ::testing::Test {
 protected:
  ListenTest() {
    registerTranslations();
    int fds[2];
    iotest::socketPair(fds);
    serverIpc.ioAccept(new io::FdIo(fds[0], true, false));
    uiIpc.ioAccept(new io::FdIo(fds[1], true, false));
    core.infoDb = &info;
    core.eventDb = &events;
    core.acceptor = &acceptor;
    for (const char* path : {"Dlg", "Dlg/Conn", "Dlg/ConnOther", "Dgn", "Dgn/Network"})
      coreStatus.addNode(path, 0, true).publish();
    ipListen = new FeatureIpListen(&mgr);
    new FeatureTcpListen(&mgr, ipListen);
    new FeatureUdpListen(&mgr, ipListen);
    new FeatureBindToAddress(&mgr, ipListen);
    ipListen->initPass1();
  }
  ~ListenTest() override {
    mgr.addCore(&core, false);
    for (plat::ConfigParameter* p : std::vector<plat::ConfigParameter*>{
             &rfbPortParam(), &allowIpListenRfbParam(), &ipListenProtocolsParam(),
             &localhostOnlyParam(), &ipListenAddressesParam(), &svr::ipClientAddressesParam()})
      p->resetToDefault(false);
  }

  // Every module made for the core, then the core's first configuration
  // pass (the test core only counts its own).
  void join() {
    mgr.setAllEnabled(true);
    mgr.addCore(&core, true);
    configChanged();
  }
  template <class M>
  M* module() {
    for (score::SModule* m : core.modules)
      if (auto* found = dynamic_cast<M*>(m)) return found;
    return nullptr;
  }
  // What the core does on a configuration change and a status refresh.
  void configChanged() {
    for (score::SModule* m : core.modules) m->configChanged(&core);
  }
  void updateStatus() {
    for (score::SModule* m : core.modules) m->updateStatus(&core);
  }
  std::string text(const char* path) {
    score::StatusDb::Node* n = info.findNode(path);
    return n && n->getAttr("text") ? n->getAttr("text") : "<none>";
  }
  std::string event(const char* id, const char* attr) {
    score::StatusDb::Node* n = events.findNode(id);
    return n && n->getAttr(attr) ? n->getAttr(attr) : "<none>";
  }
  void set(plat::ConfigParameter& p, const char* value) { ASSERT_TRUE(p.setParam(value, 10)); }

  loc::LocaleSetter english{"en_US"};
  io::FdSelectManager loop;
  io::MsgIpc serverIpc{nullptr, "Ui"};
  io::MsgIpc uiIpc{nullptr, "Ui"};
  score::StatusDb info{"Info", &serverIpc, false};
  score::StatusEventDb events{&serverIpc, false};
  score::StatusDb::Owner coreStatus{&info};
  KeepingAcceptor acceptor;
  ListenCore core;
  score::SFeatureManager mgr;
  FeatureIpListen* ipListen = nullptr;
};

}  // namespace smisc::test
