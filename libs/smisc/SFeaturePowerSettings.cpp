/*
 * Creates the PowerWarn parameter and gives each core a module that clears its own entries in the
 * core's event database at every status update.
 */
#include "libs/smisc/SFeaturePowerSettings.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusDb.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

// The parameter is built on the first call and shared afterwards. Translations are registered
// first because its description refers to a message key.
plat::BoolParameter& powerWarn() {
  registerTranslations();
  static plat::BoolParameter param("PowerWarn",
                                   plat::LocDesc("smisc_powersettings_param_powerwarn"), true);
  return param;
}

class SModulePowerSettings : public score::SModule {
 public:
  explicit SModulePowerSettings(score::SModuleMgr* core)
      : score::SModule(core), events_(core->getEventDb()) {}
  void updateStatus(score::SModuleMgr*) override { events_.clear(); }

 private:
  score::StatusDb::Owner events_;
};

}  // namespace

SFeaturePowerSettings::SFeaturePowerSettings(score::SFeatureManager* manager)
    : score::SFeature("PowerSettings", manager) {
  // The result is not needed: the call makes the parameter exist as soon as the feature does.
  powerWarn();
}

score::SModule* SFeaturePowerSettings::createModule(score::SModuleMgr* core) {
  return new SModulePowerSettings(core);
}

}  // namespace smisc
