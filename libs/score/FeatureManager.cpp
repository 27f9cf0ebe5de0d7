#include "libs/score/FeatureManager.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "libs/score/Feature.h"

namespace feature {

namespace {
plat::LogSrc vlog("FeatureMgr");
}

FeatureManager::~FeatureManager() {
  // Each feature's destructor takes it off the list.
  while (!features_.empty()) delete features_.front();
}

void FeatureManager::enable(const char* name, bool enable) {
  Feature* f = findFeature(name);
  if (!f) {
    vlog.error("Cannot enable unknown feature: %s", name);
    return;
  }
  f->setEnabled(enable);
}

void FeatureManager::registerFeature(Feature* feature, bool add) {
  if (add)
    features_.push_back(feature);
  else
    std::erase(features_, feature);
}

Feature* FeatureManager::findFeature(const char* name) const {
  for (Feature* f : features_)
    if (name && !std::strcmp(f->getName(), name)) return f;
  return nullptr;
}

void FeatureManager::setAllEnabled(bool enable) {
  // By index: a hook may add features at the end.
  for (size_t i = 0; i < features_.size(); ++i) features_[i]->setEnabled(enable);
}

}  // namespace feature
