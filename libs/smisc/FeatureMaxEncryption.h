// The feature "MaxEncryption": security types and cipher suites with keys
// above 128 bits are offered only while it is enabled.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

class FeatureMaxEncryption : public score::SFeature {
 public:
  explicit FeatureMaxEncryption(score::SFeatureManager* manager);

  void onEnabledChanged() override;
};

}  // namespace smisc
