// A server feature that, while enabled, has factories registered with the
// security managers of the feature manager.
#pragma once

#include <memory>
#include <vector>

#include "libs/score/SFeature.h"

namespace score {

class SFeatureSecurity : public SFeature {
 public:
  // Registers one factory when made and withdraws it when deleted.
  class Registration {
   public:
    virtual ~Registration() = default;
  };
  using Registrations = std::vector<std::unique_ptr<Registration>>;

  using SFeature::SFeature;
  ~SFeatureSecurity() override;

  void onEnabledChanged() override;

 protected:
  // Appends the feature's registrations to the three lists.
  virtual void registerFactories() = 0;

  Registrations secTypes;
  Registrations ciphers;
  Registrations auths;

 private:
  bool registered() const;
  void releaseAll();
};

}  // namespace score
