// The feature "CmdLineConfigFile": "-tvqconfigfile FILE" reads a parameter
// file into the global group at the command line's priority, where it stands
// on the command line.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

class FeatureCmdLineConfigFile : public score::SFeature {
 public:
  static constexpr const char* kOption = "-tvqconfigfile";

  explicit FeatureCmdLineConfigFile(score::SFeatureManager* manager);

  // A missing FILE throws "BadCmdLineArg"; an unreadable one its system
  // error.
  bool processArg(char*** cursor) override;
  void printOptionUsage(FILE* out, bool all) override;
};

}  // namespace smisc
