// The feature "Annotation": viewers draw lines on the desktop user's screen
// through the extension "Annotation"; the overlay program ktvqannotator,
// started as the desktop user, draws and fades them. Switched by
// `EnableAnnotation`; viewers need the permission "x".
#pragma once

#include "kqcore/base/plat/ConfigParameter.h"
#include "libs/score/SFeature.h"

namespace annotation {

class SFeatureAnnotation : public score::SFeature, private plat::ParameterChangedCallback {
 public:
  explicit SFeatureAnnotation(score::SFeatureManager* manager);
  ~SFeatureAnnotation() override;

  bool isEnabled() override;
  score::SModule* createModule(score::SModuleMgr* core) override;

 private:
  void parameterChanged(plat::ConfigParameter*, int) override { notifyEnabledChanged(); }
};

}  // namespace annotation
