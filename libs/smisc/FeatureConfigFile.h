// The feature "ConfigFile": loads the configuration layers into the global
// group in the second initialisation pass (config.d at 10, then policy.d at
// 40 while "GroupPolicy" is enabled) and gives every core the module that
// reloads them.
//
// The values given on the command line (options and "-tvqconfigfile" files
// share priority 10 with config.d) are recorded once it has been read, so
// that a reload puts them back over the files again. A parameter that an
// argument names counts as given even when its value equals the file's.
#pragma once

#include <set>

#include "kqcore/base/plat/ConfigParameter.h"
#include "libs/smisc/FeatureConfig.h"

namespace kqutil {
class ConfigStore;
}

namespace smisc {

class FeatureConfigFile : public FeatureConfig {
 public:
  // Canonicalises the user preference file. A null store means the
  // process-wide one.
  explicit FeatureConfigFile(score::SFeatureManager* manager, kqutil::ConfigStore* store = nullptr);

  void initPass2() override;
  bool processArg(char*** cursor) override;
  void afterCommandLine() override;
  score::SModule* createModule(score::SModuleMgr* core) override;

  // Null only when the program's directories are unknown.
  kqutil::ConfigStore* store() const noexcept { return store_; }
  // Whether a feature "GroupPolicy" exists and is enabled.
  bool policyEnabled() const;
  // The priority-10 values that came from the command line.
  const plat::ParamValueMap& commandLineValues() const noexcept { return commandLine_; }

 private:
  void noteNamedParameters(char** arg);

  kqutil::ConfigStore* store_;
  std::set<plat::ConfigParameter*> named_;
  plat::ParamValueMap beforeCommandLine_;
  plat::ParamValueMap commandLine_;
  bool commandLineSeen_ = false;
};

// The process-wide store: the one already in use, else a file store over the
// product's directories, made once and kept until exit; null before the
// product start-up.
kqutil::ConfigStore* processConfigStore();

}  // namespace smisc
