// The feature "SystemAuth": viewers log in with their own system account.
// While enabled the "SystemAuth" verifier checks user-and-password
// credentials through PAM, and the back-ends "SystemAuth" (user and
// password) and "InteractiveSystemAuth" are available.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

class FeatureUserPasswdVerifier;

class FeatureSystemAuth : public score::SFeature {
 public:
  // Makes "SystemAuth" the default `Authentication`. Without a verifier
  // feature only the back-ends are announced.
  FeatureSystemAuth(score::SFeatureManager* manager, FeatureUserPasswdVerifier* verifiers);
  ~FeatureSystemAuth() override;

  void onEnabledChanged() override;

 private:
  void apply(bool on);

  FeatureUserPasswdVerifier* verifiers_;
  bool applied_ = false;
};

}  // namespace smisc
