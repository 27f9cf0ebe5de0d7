// Test helpers: a server core that only keeps its module list, and a
// feature whose module and hooks write to an event list.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"

namespace score {

struct TestCore : SModuleMgr {
  void registerModule(SModule* module, bool add) override {
    if (add)
      modules.push_back(module);
    else
      std::erase(modules, module);
  }
  void configChanged() override { configChanges++; }
  void closeUiIpc() override { uiClosed = true; }

  std::vector<SModule*> modules;
  int configChanges = 0;
  bool uiClosed = false;
};

using Events = std::vector<std::string>;

struct TestModule : SModule {
  TestModule(SModuleMgr* core, int* alive) : SModule(core), alive(alive) { ++*alive; }
  ~TestModule() override { --*alive; }
  int* alive;
};

struct TestFeature : SFeature {
  TestFeature(const char* name, SFeatureManager* mgr, Events* events)
      : SFeature(name, mgr), events(events) {}
  bool isEnabled() override { return SFeature::isEnabled() && allowed; }
  void onEnabledChanged() override {
    events->push_back(std::string("hook ") + getName());
    SFeature::onEnabledChanged();
  }
  void initPass1() override { events->push_back(std::string("pass1 ") + getName()); }
  void initPass2() override { events->push_back(std::string("pass2 ") + getName()); }
  void initPass3() override { events->push_back(std::string("pass3 ") + getName()); }
  void afterCommandLine() override { events->push_back(std::string("after ") + getName()); }
  SModule* createModule(SModuleMgr* core) override { return new TestModule(core, &alive); }

  Events* events;
  bool allowed = true;
  int alive = 0;
};

}  // namespace score
