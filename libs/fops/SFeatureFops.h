// The feature "Fops": viewers browse and change the desktop user's files
// through a helper program, ktvqfopshelper, that runs as that user. The
// server only relays bytes between the viewer's "SFops"/"CFops" extension
// messages and the helper's channel.
#pragma once

#include "libs/score/SFeature.h"

namespace fops {

class SFeatureFops : public score::SFeature {
 public:
  explicit SFeatureFops(score::SFeatureManager* manager);
  void addModule(score::SModuleMgr* core) override;
};

}  // namespace fops
