#include "libs/hostedremoteaccess/SFeatureSessionLog.h"

#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"
#include "libs/hostedremoteaccess/SModuleSessionLog.h"

namespace hostedremoteaccess {

SFeatureSessionLog::SFeatureSessionLog(score::SFeatureManager* manager,
                                       SFeatureCloudJoin* cloudJoin)
    : score::SFeature("SessionLog", manager), cloudJoin_(cloudJoin) {}

SFeatureSessionLog::~SFeatureSessionLog() = default;

score::SModule* SFeatureSessionLog::createModule(score::SModuleMgr* core) {
  if (!cloudJoin_) return nullptr;
  return new SModuleSessionLog(core, cloudJoin_->joinMgr());
}

}  // namespace hostedremoteaccess
