// The feature "ServiceMode": the service mode is started by the system as
// root; started by hand without root (real and effective) it refuses to run.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

class FeatureServiceMode : public score::SFeature {
 public:
  explicit FeatureServiceMode(score::SFeatureManager* manager);

  void afterCommandLine() override;
};

}  // namespace smisc
