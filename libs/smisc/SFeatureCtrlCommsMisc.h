// The feature "CtrlCommsMisc": the commands that drive a running server
// over its control channel (-stop, -reload, -showexistingstatus,
// -disconnect, -checkServerRunning, -getconfig, -setconfig,
// -getconnections), their usage lines, and for each core the module that
// serves those requests. A command ends the process: 0 when it succeeded,
// else its error reaches the program's top level (exit code 1).
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

// How long -stop waits for the service-control program.
constexpr int kStopServiceTimeoutMs = 30000;

// Runs "ktvqservice stop <app>-serviced" from beside this executable; true
// when it exits with 0. Waits at most kStopServiceTimeoutMs.
bool stopService();

class SFeatureCtrlCommsMisc : public score::SFeature {
 public:
  explicit SFeatureCtrlCommsMisc(score::SFeatureManager* manager);

  bool processArg(char*** cursor) override;
  void printCommandUsage(FILE* out, bool all) override;
  score::SModule* createModule(score::SModuleMgr* core) override;
};

}  // namespace smisc
