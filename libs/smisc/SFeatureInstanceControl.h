// The feature "InstanceControl": a second start in user mode finds the
// running server through its control channel and exits with 5 ("Existing
// server found; exiting.") instead of starting again, unless -newinstance
// is given.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

constexpr int kExistingServerExitCode = 5;

class SFeatureInstanceControl : public score::SFeature {
 public:
  explicit SFeatureInstanceControl(score::SFeatureManager* manager);

  bool processArg(char*** cursor) override;
  void afterCommandLine() override;
  void printOptionUsage(FILE* out, bool all) override;
};

}  // namespace smisc
