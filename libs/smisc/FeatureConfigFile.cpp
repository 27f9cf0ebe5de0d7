#include "libs/smisc/FeatureConfigFile.h"

#include "kqcore/base/kqutil/ConfigStore.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/libs/product/Product.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FileCanonicalize.h"
#include "libs/smisc/SModuleConfigFile.h"

namespace smisc {

kqutil::ConfigStore* processConfigStore() {
  if (kqutil::ConfigStore* existing = kqutil::ConfigStore::instance()) return existing;
  // Without the product start-up there are no directories to read.
  if (product::userConfigFile.isNull()) return nullptr;
  static kqutil::ConfigStoreFile* store = [] {
    kqutil::ConfigStoreFile::Paths paths;
    paths.programDir = os::getProgramDir();
    paths.pathComp = plat::String(os::AppInfo::getPathComp(true));
    paths.systemConfigDir = product::systemConfigDir;
    paths.userConfigDir = product::userConfigDir;
    paths.userConfigFile = product::userConfigFile;
    paths.appName = plat::String(os::AppInfo::getApp(true));
    return new kqutil::ConfigStoreFile(paths);
  }();
  return store;
}

FeatureConfigFile::FeatureConfigFile(score::SFeatureManager* manager, kqutil::ConfigStore* store)
    : FeatureConfig("ConfigFile", manager) {
  if (!product::userConfigFile.isNull()) canonicalizePreferenceFile(product::userConfigFile);
  store_ = store ? store : processConfigStore();
}

bool FeatureConfigFile::policyEnabled() const {
  feature::Feature* policy = getManager()->findFeature("GroupPolicy");
  return policy && policy->isEnabled();
}

void FeatureConfigFile::initPass2() {
  if (!store_) return;
  store_->load(plat::kPriorityPreference, nullptr);
  if (policyEnabled()) store_->loadPolicy(nullptr);
}

bool FeatureConfigFile::processArg(char*** cursor) {
  if (!commandLineSeen_) {
    commandLineSeen_ = true;
    plat::Configuration::global().getValuesAtPriority(plat::kPriorityPreference,
                                                      beforeCommandLine_);
  }
  return FeatureConfig::processArg(cursor);
}

void FeatureConfigFile::afterCommandLine() {
  if (!commandLineSeen_) return;
  plat::ParamValueMap now;
  plat::Configuration::global().getValuesAtPriority(plat::kPriorityPreference, now);
  // A command-line value equal to the file's cannot be told from it; it
  // then follows the file.
  for (auto& [name, value] : now) {
    auto before = beforeCommandLine_.find(name);
    if (before == beforeCommandLine_.end() || before->second != value) commandLine_[name] = value;
  }
  beforeCommandLine_.clear();
}

score::SModule* FeatureConfigFile::createModule(score::SModuleMgr* core) {
  return new SModuleConfigFile(core, this);
}

}  // namespace smisc
