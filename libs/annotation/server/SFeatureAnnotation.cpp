/*
 * Puts annotation among the server's features: it is on only while both the base feature and the
 * EnableAnnotation parameter are, and a change of the parameter reaches it as a callback.
 */
#include "libs/annotation/server/SFeatureAnnotation.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/annotation/server/AnnotationParams.h"
#include "libs/annotation/server/SModuleAnnotation.h"

namespace annotation {

SFeatureAnnotation::SFeatureAnnotation(score::SFeatureManager* manager)
    : score::SFeature("Annotation", manager) {
  registerTranslations();
  enableAnnotationParam().addCallback(this);
}

SFeatureAnnotation::~SFeatureAnnotation() {
  // The parameter must not call a destroyed feature.
  enableAnnotationParam().removeCallback(this);
}

bool SFeatureAnnotation::isEnabled() {
  return score::SFeature::isEnabled() && bool(enableAnnotationParam());
}

score::SModule* SFeatureAnnotation::createModule(score::SModuleMgr* core) {
  return new SModuleAnnotation(core);
}

}  // namespace annotation
