/*
 * Loads the configuration files into the global group and works out which values the command line
 * gave, so that the reload module can restore them. Arguments and files share one priority, so
 * values are compared: processArg() takes a snapshot at the first argument, after initPass2() has
 * loaded the files, and notes the parameters that arguments name; afterCommandLine() keeps what
 * differs from the snapshot plus what was named.
 */
#include "libs/smisc/FeatureConfigFile.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "kqcore/base/kqutil/ConfigStore.h"
#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/product/Product.h"
#include "libs/score/SFeatureManager.h"
#include "libs/smisc/FeatureCmdLineConfigFile.h"
#include "libs/smisc/FileCanonicalize.h"
#include "libs/smisc/SModuleConfigFile.h"

namespace smisc {

kqutil::ConfigStore* processConfigStore() {
  if (kqutil::ConfigStore* existing = kqutil::ConfigStore::instance()) return existing;
  // Without the product start-up there are no directories to read.
  if (product::userConfigFile.isNull()) return nullptr;
  // Built once: the directories are taken at the first call that gets here, so they must be set by
  // then.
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
  // Done here so that the rewriting precedes the load in initPass2().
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
  // Noted before the argument is applied, and also for arguments this feature does not take
  // itself.
  noteNamedParameters(*cursor);
  return FeatureConfig::processArg(cursor);
}

void FeatureConfigFile::noteNamedParameters(char** arg) {
  plat::Configuration& global = plat::Configuration::global();
  if (!strcasecmp(arg[0], FeatureCmdLineConfigFile::kOption)) {
    // The missing file name is reported by the feature that takes the option.
    if (!arg[1]) return;
    plat::ParamValueMap lines;
    try {
      kqutil::FileConfig::readFile(arg[1], lines, nullptr);
    } catch (plat::Exception&) {
      // Reading it for real reports the failure.
      return;
    }
    for (auto& [name, value] : lines)
      if (plat::ConfigParameter* p = global.get(name.c_str())) named_.insert(p);
    return;
  }
  // "Name=value", "-Name=value", "--Name=value", "-Name" and "-Name value".
  const char* name = arg[0];
  // Skips one or two dashes: "-Name" stops after the first, "--Name" loses both.
  if (*name == '-' && *++name == '-') ++name;
  // Without "=" the whole rest is the name.
  std::string key(name, std::strcspn(name, "="));
  if (plat::ConfigParameter* p = global.get(key.c_str())) named_.insert(p);
}

void FeatureConfigFile::afterCommandLine() {
  if (!commandLineSeen_) return;
  plat::ParamValueMap now;
  plat::Configuration::global().getValuesAtPriority(plat::kPriorityPreference, now);
  // What the arguments changed, and what they named with the file's value.
  for (auto& [name, value] : now) {
    auto before = beforeCommandLine_.find(name);
    // A file value of 1 overridden by 9 is kept here; a value equal to the file's passes by and is
    // caught below through named_.
    if (before == beforeCommandLine_.end() || before->second != value) commandLine_[name] = value;
  }
  // For 2 in the file and "Name=2" on the command line, only this loop records the parameter.
  for (plat::ConfigParameter* p : named_)
    if (p->hasPriority(plat::kPriorityPreference))
      // The stored form: getValueStr() gives only "<binary>" for a binary
      // value, which a reload could not set again.
      commandLine_[plat::String(p->getName())] = p->getValues()[plat::kPriorityPreference];
  beforeCommandLine_.clear();
  named_.clear();
}

score::SModule* FeatureConfigFile::createModule(score::SModuleMgr* core) {
  return new SModuleConfigFile(core, this);
}

}  // namespace smisc
