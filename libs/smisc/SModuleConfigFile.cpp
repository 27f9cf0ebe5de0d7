/*
 * Rebuilds the global parameters from defaults, files and command line on reload, and brings the
 * policy values in or out when the policy feature changes. On either path an exception while
 * loading is logged and quits the core.
 */
#include "libs/smisc/SModuleConfigFile.h"

#include <vector>

#include "kqcore/base/kqutil/ConfigStore.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/score/SModuleMgr.h"
#include "libs/smisc/FeatureConfigFile.h"

namespace smisc {

namespace {

plat::LogSrc vlog("SModuleConfigFile");

}  // namespace

SModuleConfigFile::SModuleConfigFile(score::SModuleMgr* core, FeatureConfigFile* feature)
    : SModuleConfig(core, feature->getManager()), feature_(feature) {}

void SModuleConfigFile::reload() {
  try {
    plat::Configuration& global = plat::Configuration::global();
    // Remembers what the reset touched. These parameters are told only at the end, when files and
    // command line have had their say.
    std::vector<plat::ConfigParameter*> changed;
    for (plat::Configuration::Iterator it(global, true); it.get(); it.next()) {
      if (it.get()->resetToDefault(false)) changed.push_back(it.get());
    }
    if (kqutil::ConfigStore* store = feature_->store())
      store->loadAll(feature_->policyEnabled(), nullptr);
    // The reset also wiped the command-line values, so they are set again, after the files.
    for (auto& [name, value] : feature_->commandLineValues())
      global.set(name, value, plat::kPriorityPreference);
    for (plat::ConfigParameter* p : changed) p->notifyIfDefault();
  } catch (plat::Exception& e) {
    vlog.error("Loading config failed, quitting: %s", e.str());
    getCore()->quit(nullptr);
  }
}

void SModuleConfigFile::featureChanged(feature::Feature* feature) {
  if (feature != policyFeature()) return;
  if (feature->isEnabled()) {
    try {
      if (kqutil::ConfigStore* store = feature_->store()) store->loadPolicy(nullptr);
    } catch (plat::Exception& e) {
      vlog.error("Loading policy config failed, quitting: %s", e.str());
      getCore()->quit(nullptr);
    }
    return;
  }
  // With the policy off, only values held at policy priority are withdrawn.
  for (plat::Configuration::Iterator it(plat::Configuration::global(), true); it.get(); it.next())
    it.get()->unsetParam(plat::kPriorityPolicyFile, true);
}

}  // namespace smisc
