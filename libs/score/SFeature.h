// A server feature: command-line options and usage lines, three
// initialisation passes, a start hook and, while enabled, one module for
// every server core that the feature manager knows.
//
// A plain SFeature is a switch: it has no module, and other code looks it up
// by name and asks whether it is enabled.
#pragma once

#include <cstdio>
#include <vector>

#include "libs/score/Feature.h"

namespace score {

class SFeatureManager;
class SModule;
class SModuleMgr;

class SFeature : public feature::Feature {
 public:
  SFeature(const char* name, SFeatureManager* manager);
  // Modules are gone by now: the cores dropped them when they left.
  ~SFeature() override = default;

  // Module presence follows the state, for every known core.
  void onEnabledChanged() override;

  virtual void initPass1() {}
  virtual void initPass2() {}
  virtual void initPass3() {}
  // The cursor points at the current argument. A feature that recognises it
  // moves the cursor to the last argument it used and answers true; one that
  // does not leaves the cursor alone.
  virtual bool processArg(char*** /*cursor*/) { return false; }
  virtual void afterCommandLine() {}
  virtual void serverStarted() {}
  virtual void printCommandUsage(FILE* /*out*/, bool /*all*/) {}
  virtual void printOptionUsage(FILE* /*out*/, bool /*all*/) {}
  virtual void coreChanged(SModuleMgr* core, bool added);
  virtual void updateModule(SModuleMgr* core);
  // createModule, and registers what it made.
  virtual void addModule(SModuleMgr* core);
  virtual SModule* createModule(SModuleMgr* /*core*/) { return nullptr; }

  // Keeps the feature's and the core's lists in step; never deletes.
  void registerModule(SModule* module, bool add);
  SModule* findModule(SModuleMgr* core) const;
  // Unregisters and deletes the modules of that core.
  void dropModules(SModuleMgr* core);

  SFeatureManager* getServerManager() const;

  // In service mode only root may go on: throws the localised
  // "score_sfeature_need_admin" otherwise.
  static void requireAdmin();
  static bool isServiceWithoutRoot();

  // Usage lines: the option padded to 26 columns, then the description,
  // wrapped at 79 with continuation lines indented by 26.
  static void printUsageLine(FILE* out, const char* option, const char* description,
                             int width = 79);

 private:
  std::vector<SModule*> modules_;
};

}  // namespace score
