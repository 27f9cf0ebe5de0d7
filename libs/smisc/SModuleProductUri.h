// The feature "ProductUri": the user interface process is told the address
// of the product's web pages (`_ProductUri`) at every status refresh, as
// "productUri" with one string8.
#pragma once

#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace smisc {

class SFeatureProductUri : public score::SFeature {
 public:
  explicit SFeatureProductUri(score::SFeatureManager* manager)
      : score::SFeature("ProductUri", manager) {}
  score::SModule* createModule(score::SModuleMgr* core) override;
};

class SModuleProductUri : public score::SModule {
 public:
  explicit SModuleProductUri(score::SModuleMgr* core) : score::SModule(core), core_(core) {}

  void updateStatus(score::SModuleMgr*) override;

 private:
  score::SModuleMgr* core_;
};

}  // namespace smisc
