// The per-core module of "ConfigFile": reloads the configuration layers and
// brings the policy layer in or out as "GroupPolicy" changes. A failed load
// stops the server: running on half a configuration could open it up.
#pragma once

#include "libs/smisc/SModuleConfig.h"

namespace smisc {

class FeatureConfigFile;

class SModuleConfigFile : public SModuleConfig {
 public:
  SModuleConfigFile(score::SModuleMgr* core, FeatureConfigFile* feature);

  // Every parameter back to its default, both layers loaded again, then the
  // command-line values put back; parameters that end at their default are
  // told with priority 0.
  void reload() override;

 private:
  void featureChanged(feature::Feature* feature) override;

  FeatureConfigFile* feature_;
};

}  // namespace smisc
