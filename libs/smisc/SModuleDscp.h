// The feature "Dscp": while enabled, new sockets carry the traffic class of
// the `Dscp` setting, following its changes.
#pragma once

#include "kqcore/base/io/DscpSetter.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace smisc {

class FeatureDscp : public score::SFeature {
 public:
  explicit FeatureDscp(score::SFeatureManager* manager) : score::SFeature("Dscp", manager) {}
  score::SModule* createModule(score::SModuleMgr* core) override;
};

// Going away leaves the last value in force.
class SModuleDscp : public score::SModule {
 public:
  explicit SModuleDscp(score::SModuleMgr* core) : score::SModule(core) {}

 private:
  io::DscpSetter setter_;
};

}  // namespace smisc
