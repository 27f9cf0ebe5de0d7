#include "libs/hostedremoteaccess/SFeatureVessin.h"

#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"
#include "libs/hostedremoteaccess/SModuleVessin.h"
#include "libs/smisc/SModuleQueryConnect.h"

namespace hostedremoteaccess {

SFeatureVessin::SFeatureVessin(score::SFeatureManager* manager, SFeatureCloudJoin* cloudJoin,
                               smisc::SFeatureQueryConnect* queryConnect)
    : score::SFeature("Vessin", manager), cloudJoin_(cloudJoin), queryConnect_(queryConnect) {}

SFeatureVessin::~SFeatureVessin() = default;

score::SModule* SFeatureVessin::createModule(score::SModuleMgr* core) {
  if (!cloudJoin_ || !queryConnect_) return nullptr;
  auto* queryModule = static_cast<smisc::SModuleQueryConnect*>(queryConnect_->findModule(core));
  if (!queryModule) return nullptr;
  return new SModuleVessin(core, &cloudJoin_->joinMgr(), queryConnect_, queryModule);
}

}  // namespace hostedremoteaccess
