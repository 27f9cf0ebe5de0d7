// The feature "Bell": a bell the user interface process reports rings on
// every viewer.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace smisc {

class SFeatureBell : public score::SFeature {
 public:
  explicit SFeatureBell(score::SFeatureManager* manager) : score::SFeature("Bell", manager) {}
  score::SModule* createModule(score::SModuleMgr* core) override;
};

class SModuleBell : public score::SModule, private io::MsgIpc::Reader {
 public:
  explicit SModuleBell(score::SModuleMgr* core);
  ~SModuleBell() override;

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  score::SModuleMgr* core_;
};

}  // namespace smisc
