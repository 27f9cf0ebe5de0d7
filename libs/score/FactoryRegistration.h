// Holds one factory for a security feature: the factory joins its manager
// when made and leaves it when this registration is released.
#pragma once

#include <memory>
#include <utility>

#include "libs/score/SFeatureSecurity.h"

namespace score {

template <typename T>
class FactoryRegistration : public SFeatureSecurity::Registration {
 public:
  template <typename... A>
  explicit FactoryRegistration(A&&... args) : factory_(std::forward<A>(args)...) {}
  T& factory() noexcept { return factory_; }

 private:
  T factory_;
};

template <typename T, typename... A>
std::unique_ptr<SFeatureSecurity::Registration> makeRegistration(A&&... args) {
  return std::make_unique<FactoryRegistration<T>>(std::forward<A>(args)...);
}

}  // namespace score
