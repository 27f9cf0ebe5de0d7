// The feature "GuestLogin": offers the user interface's Guest Access switch
// and lets guests log in only while guest login is available and switched
// on, by setting or clearing the guest verifier of the user-and-password
// verifier manager.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace smisc {

class FeatureUserPasswdVerifier;

class FeatureGuestLogin : public score::SFeature {
 public:
  FeatureGuestLogin(score::SFeatureManager* manager, FeatureUserPasswdVerifier* verifiers)
      : score::SFeature("GuestLogin", manager), verifiers_(verifiers) {}
  score::SModule* createModule(score::SModuleMgr* core) override;

 private:
  FeatureUserPasswdVerifier* verifiers_;
};

class SModuleGuestLogin : public score::SModule, private io::MsgIpc::Reader {
 public:
  SModuleGuestLogin(score::SModuleMgr* core, FeatureUserPasswdVerifier* verifiers);
  // Guests cannot log in once the module is gone.
  ~SModuleGuestLogin() override;

  void updateStatus(score::SModuleMgr*) override;

  // `Authentication` includes the user-and-password method and the guest
  // permissions grant something.
  static bool isAvailable();

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  score::SModuleMgr* core_;
  FeatureUserPasswdVerifier* verifiers_;
  bool uiDecided_ = false;
  bool enabled_ = false;
};

}  // namespace smisc
