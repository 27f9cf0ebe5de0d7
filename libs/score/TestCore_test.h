// Test helpers: a server core that only keeps its module list, and a
// feature whose module and hooks write to an event list.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEventDb.h"

namespace score {

// The getters answer what a test puts in the public pointers.
struct TestCore : SModuleMgr {
  // Added modules go to the end without a check for duplicates; removal takes out every entry
  // equal to the pointer and does nothing when there is none.
  void registerModule(SModule* module, bool add) override {
    if (add)
      modules.push_back(module);
    else
      std::erase(modules, module);
  }
  // configChanged, updateStatus, quit and reload only count their calls; they pass nothing on to
  // the modules.
  void configChanged() override { configChanges++; }
  void updateStatus() override { statusUpdates++; }
  void showStatus() override {}
  void uiConnected(bool) override {}
  void setExtension(rfb::SExtension*, bool) override {}
  void quit(const rfb::ConnClose*) override { quits++; }
  void desktopUserChanged() override {}
  void desktopLockChanged(bool) override {}
  void reload() override { reloads++; }
  void disconnectClients(const char*, const char*) override {}
  UiComms* getUiComms() override { return nullptr; }
  io::MsgIpc* getUiIpc() override { return uiIpc; }
  io::MsgIpc* getAgentIpc() override { return agentIpc; }
  UserHelper* getUserHelper() override { return userHelper; }
  io::CtrlComms* getCtrlComms() override { return nullptr; }
  io::IoAcceptor* getConnAcceptor() override { return acceptor; }
  StatusDb* getInfoDb() override { return infoDb; }
  // Both event getters return the same pointer, so a test sets eventDb once for code that asks for
  // either type.
  StatusDb* getEventDb() override { return eventDb; }
  StatusEventDb* getStatusEventDb() override { return eventDb; }
  bool hasAuthenticatedClients() override { return authenticated; }
  uint32_t getDisplayNumber() override { return displayNumber; }
  uint32_t getInstanceNumber() override { return 0; }
  bool isEmbedded() override { return false; }
  svr::SServerRfb* getServer() override { return server; }
  svr::AgentMgr* getAgentMgr() override { return nullptr; }
  void queryStatus(const char*, Attributes&) override {}
  void closeUiIpc() override { uiClosed = true; }

  // Bare pointers that this core does not delete.
  std::vector<SModule*> modules;
  int configChanges = 0;
  int statusUpdates = 0;
  int quits = 0;
  int reloads = 0;
  bool uiClosed = false;
  bool authenticated = false;
  uint32_t displayNumber = 0;
  // The pointers below are borrowed and start null, so code under test gets null until the test
  // sets one.
  io::MsgIpc* uiIpc = nullptr;
  io::MsgIpc* agentIpc = nullptr;
  UserHelper* userHelper = nullptr;
  io::IoAcceptor* acceptor = nullptr;
  StatusDb* infoDb = nullptr;
  StatusEventDb* eventDb = nullptr;
  svr::SServerRfb* server = nullptr;
};

using Events = std::vector<std::string>;

struct TestModule : SModule {
  // Raised here and lowered in the destructor, the counter gives the number of live modules that
  // share it; it must outlive them.
  TestModule(SModuleMgr* core, int* alive) : SModule(core), alive(alive) { ++*alive; }
  ~TestModule() override { --*alive; }
  int* alive;
};

struct TestFeature : SFeature {
  TestFeature(const char* name, SFeatureManager* mgr, Events* events)
      : SFeature(name, mgr), events(events) {}
  // A test can veto the feature through allowed, even when the base class would enable it.
  bool isEnabled() override { return SFeature::isEnabled() && allowed; }
  void onEnabledChanged() override {
    // Recorded before the base class acts, so whatever that call logs comes after the hook entry.
    events->push_back(std::string("hook ") + getName());
    SFeature::onEnabledChanged();
  }
  void initPass1() override { events->push_back(std::string("pass1 ") + getName()); }
  void initPass2() override { events->push_back(std::string("pass2 ") + getName()); }
  void initPass3() override { events->push_back(std::string("pass3 ") + getName()); }
  void afterCommandLine() override { events->push_back(std::string("after ") + getName()); }
  // The module counts itself in this feature's alive, so the feature must outlive it.
  SModule* createModule(SModuleMgr* core) override { return new TestModule(core, &alive); }

  // Borrowed; features given the same list record their calls in one sequence, such as "pass1 a",
  // "pass1 b", "pass2 a".
  Events* events;
  bool allowed = true;
  int alive = 0;
};

}  // namespace score
