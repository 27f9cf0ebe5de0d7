#include "libs/fops/SFeatureFops.h"

#include "libs/fops/FopsParams.h"
#include "libs/fops/FopsTranslations.h"
#include "libs/fops/SModuleFops.h"

namespace fops {

SFeatureFops::SFeatureFops(score::SFeatureManager* manager) : score::SFeature("Fops", manager) {
  registerTranslations();
  useLegacyParam();
  disableAtLockParam();
  helperArgsParam();
}

void SFeatureFops::addModule(score::SModuleMgr* core) {
  registerModule(new SModuleFops(core), true);
}

}  // namespace fops
