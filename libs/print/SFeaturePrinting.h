// The feature "Printing": one print module per server core, switched by
// `EnableRemotePrinting` (also the parameter of the permission "r").
#pragma once

#include "libs/score/SFeature.h"

namespace plat {
class BoolParameter;
}

namespace print {

plat::BoolParameter& enableRemotePrintingParam();

class SFeaturePrinting : public score::SFeature {
 public:
  explicit SFeaturePrinting(score::SFeatureManager* manager);
  void addModule(score::SModuleMgr* core) override;
};

}  // namespace print
