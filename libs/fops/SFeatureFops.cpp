/*
 * Registers the feature's texts and touches its parameters on construction, then gives each core
 * passed to addModule a module of its own.
 */
#include "libs/fops/SFeatureFops.h"

#include "libs/fops/FopsParams.h"
#include "libs/fops/FopsTranslations.h"
#include "libs/fops/SModuleFops.h"
#include "libs/ftCommon/FtMessages.h"
#include "libs/ftCommon/ShareFiles.h"

namespace fops {

SFeatureFops::SFeatureFops(score::SFeatureManager* manager) : score::SFeature("Fops", manager) {
  registerTranslations();
  // The file-operation texts sit beside the file-transfer ones.
  ftCommon::registerFtTranslations();
  // The results are ignored; these calls matter only for what the accessors do when run.
  ftCommon::shareFilesParam();
  useLegacyParam();
  disableAtLockParam();
  helperArgsParam();
}

void SFeatureFops::addModule(score::SModuleMgr* core) {
  registerModule(new SModuleFops(core), true);
}

}  // namespace fops
