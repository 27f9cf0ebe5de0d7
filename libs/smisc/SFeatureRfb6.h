// The feature "Rfb6": the server offers protocol 6.0 only while it is
// enabled.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

class SFeatureRfb6 : public score::SFeature {
 public:
  explicit SFeatureRfb6(score::SFeatureManager* manager);
  ~SFeatureRfb6() override;

  void onEnabledChanged() override;
};

}  // namespace smisc
