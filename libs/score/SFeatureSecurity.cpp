#include "libs/score/SFeatureSecurity.h"

namespace score {

namespace {
// From the back, one entry at a time: a withdrawal may look at the list.
void release(SFeatureSecurity::Registrations& list) {
  while (!list.empty()) list.pop_back();
}
}  // namespace

SFeatureSecurity::~SFeatureSecurity() {
  releaseAll();
}

bool SFeatureSecurity::registered() const {
  return !secTypes.empty() || !ciphers.empty() || !auths.empty();
}

void SFeatureSecurity::releaseAll() {
  release(secTypes);
  release(ciphers);
  release(auths);
}

void SFeatureSecurity::onEnabledChanged() {
  bool enabled = isEnabled();
  if (enabled && !registered())
    registerFactories();
  else if (!enabled && registered())
    releaseAll();
  SFeature::onEnabledChanged();
}

}  // namespace score
