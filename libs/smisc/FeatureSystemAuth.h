// The feature "SystemAuth": viewers log in with their own system account.
// While enabled the "SystemAuth" verifier checks user-and-password
// credentials through PAM, and the back-ends "SystemAuth" (user and
// password) and "InteractiveSystemAuth" are available.
#pragma once

#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusDb.h"

namespace intText {
class SFeatureInteractiveTextVerifier;
}

namespace smisc {

class FeatureUserPasswdVerifier;

// The system-authentication module of a core: an owner on its "Info"
// database that adds no node of its own.
class SModuleSystemAuth : public score::SModule {
 public:
  explicit SModuleSystemAuth(score::SModuleMgr* core);

 private:
  score::StatusDb::Owner info_;
};

class FeatureSystemAuth : public score::SFeature {
 public:
  // Makes "SystemAuth" the default `Authentication`. While enabled the
  // "SystemAuth" verifier is in `verifiers`' manager and the process's Unix
  // interactive verifier in `interactive`'s, under "InteractiveSystemAuth";
  // without them only the back-ends are announced.
  FeatureSystemAuth(score::SFeatureManager* manager, FeatureUserPasswdVerifier* verifiers,
                    intText::SFeatureInteractiveTextVerifier* interactive = nullptr);
  ~FeatureSystemAuth() override;

  void onEnabledChanged() override;
  // One module per core, with nothing to show yet.
  score::SModule* createModule(score::SModuleMgr* core) override;

 private:
  void apply(bool on);

  FeatureUserPasswdVerifier* verifiers_;
  intText::SFeatureInteractiveTextVerifier* interactive_;
  bool applied_ = false;
};

}  // namespace smisc
