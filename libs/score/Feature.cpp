/*
 * Keeps a feature's flag, enters the feature in its manager's list for its lifetime, and tells the
 * hook and observers about changes.
 */
#include "libs/score/Feature.h"

#include <algorithm>

#include "kqcore/base/plat/LogSrc.h"
#include "libs/score/FeatureManager.h"

namespace feature {

namespace {
plat::LogSrc vlog("Feature");
}

Feature::Feature(const char* name, FeatureManager* manager)
    : manager_(manager), name_(plat::strDup(name)) {
  manager_->registerFeature(this, true);
}

Feature::~Feature() {
  manager_->registerFeature(this, false);
}

void Feature::setEnabled(bool enable) {
  if (enabled_ == enable) return;
  enabled_ = enable;
  // isEnabled() may be overridden, so it can stay false with the flag set; that is logged as
  // failed.
  vlog.debug("%s %s%s", enable ? "Enable" : "Disable", getName(),
             enable && !isEnabled() ? " (failed)" : "");
  notifyEnabledChanged();
}

void Feature::notifyEnabledChanged() {
  // Copies: an observer or hook may register or unregister observers.
  auto observers = observers_;
  // Asks isEnabled(), not the flag, so a forbidden feature is announced in the order for going
  // away.
  if (isEnabled()) {
    onEnabledChanged();
    for (Observer* o : observers) o->featureChanged(this);
  } else {
    for (Observer* o : observers) o->featureChanged(this);
    onEnabledChanged();
  }
}

void Feature::registerObserver(Observer* observer, bool add) {
  if (add)
    observers_.push_back(observer);
  else
    std::erase(observers_, observer);
}

}  // namespace feature
