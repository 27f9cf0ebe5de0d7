// A named, switchable unit of function. Features are made once by the
// program's feature list and live until their manager goes; they start
// disabled. Observers hear of every change of the enabled state.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace feature {

class FeatureManager;

class Feature {
 public:
  class Observer {
   public:
    virtual void featureChanged(Feature* feature) = 0;
    virtual ~Observer() = default;
  };

  // Joins the end of the manager's list.
  Feature(const char* name, FeatureManager* manager);
  // Leaves the manager's list.
  virtual ~Feature();
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  // The flag, unless a feature's own setting forbids it.
  virtual bool isEnabled() { return enabled_; }
  virtual void onEnabledChanged() {}

  // A feature that comes up is ready before its observers hear of it; one
  // that goes away is still usable while they react.
  void setEnabled(bool enable);
  // Announces the current state again without changing the flag.
  void notifyEnabledChanged();
  // Add appends; remove drops every equal entry.
  void registerObserver(Observer* observer, bool add);

  const char* getName() const noexcept { return name_.c_str(); }
  FeatureManager* getManager() const noexcept { return manager_; }

 private:
  FeatureManager* manager_;
  plat::String name_;
  std::vector<Observer*> observers_;
  bool enabled_ = false;
};

}  // namespace feature
