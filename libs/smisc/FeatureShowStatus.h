// The feature "ShowStatus": -showstatus shows the status once the user
// interface first connects, and its module delivers the control-channel
// requests "showStatus" (through the modules) and "showStatusDialog"
// (straight to the user interface), holding them until the user interface
// is connected.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace smisc {

// Whether -showstatus was given.
bool showStatusAtStart();

class FeatureShowStatus : public score::SFeature {
 public:
  explicit FeatureShowStatus(score::SFeatureManager* manager);

  bool processArg(char*** cursor) override;
  void printOptionUsage(FILE* out, bool all) override;
  score::SModule* createModule(score::SModuleMgr* core) override;
};

class SModuleShowStatus : public score::SModule, private io::MsgIpc::Reader {
 public:
  explicit SModuleShowStatus(score::SModuleMgr* core);
  ~SModuleShowStatus() override;

  void uiConnected(bool connected) override;

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  bool statusPending_;
  bool dialogPending_ = false;
};

}  // namespace smisc
