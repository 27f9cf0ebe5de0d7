/*
 * Sets or clears the guest verifier from three inputs: whether guest login is available, the
 * `GuestAccessEnable` parameter and the user interface's switch. updateStatus combines them at
 * each refresh and reports the result to the user interface; readMsg stores a choice made there
 * and runs the same update at once. The parameter counts until the first such choice, after which
 * the choice holds for the life of the module.
 */
#include "libs/smisc/SModuleGuestLogin.h"

#include <cstring>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"
#include "kqcore/libs/svr/UserPasswdVerifierGuestAuth.h"
#include "libs/score/SModuleMgr.h"
#include "libs/smisc/FeatureUserPasswdVerifier.h"

namespace smisc {

namespace {

plat::BoolParameter guestAccessEnableParam(
    "GuestAccessEnable", plat::LocDesc("smisc_smoduleguestlogin_param_enablemenu"), false);
plat::ParameterAlias enableGuestLoginAlias("EnableGuestLogin", &guestAccessEnableParam);

}  // namespace

score::SModule* FeatureGuestLogin::createModule(score::SModuleMgr* core) {
  return new SModuleGuestLogin(core, verifiers_);
}

SModuleGuestLogin::SModuleGuestLogin(score::SModuleMgr* core, FeatureUserPasswdVerifier* verifiers)
    : score::SModule(core), core_(core), verifiers_(verifiers) {
  // Without a user interface channel no choice can arrive, so the parameter alone decides.
  if (io::MsgIpc* ui = core_->getUiIpc()) {
    ipc = ui;
    ui->addReader("GuestLoginEnable", this);
  }
}

SModuleGuestLogin::~SModuleGuestLogin() {
  if (verifiers_) {
    kqauth::UserPasswdVerifierMgr& mgr = verifiers_->getVerifierMgr();
    // A verifier that something else has set in the meantime stays in place.
    if (mgr.getGuestVerifier() == &svr::UserPasswdVerifierGuestAuth::instance())
      mgr.setGuestVerifier(nullptr);
  }
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

bool SModuleGuestLogin::isAvailable() {
  // A setting that cannot be evaluated counts as unavailable, so an error keeps guests out.
  try {
    return svr::authSettingUsesPasswordMethod(plat::Configuration::global()) &&
           svr::getGuestPermissions().anyGranted();
  } catch (plat::Exception&) {
    return false;
  }
}

void SModuleGuestLogin::updateStatus(score::SModuleMgr*) {
  bool available = isAvailable();
  // Read again at each refresh, so a changed parameter takes effect until the user interface has
  // decided.
  if (!uiDecided_) enabled_ = guestAccessEnableParam;
  bool on = available && enabled_;
  if (verifiers_)
    verifiers_->getVerifierMgr().setGuestVerifier(on ? &svr::UserPasswdVerifierGuestAuth::instance()
                                                     : nullptr);
  io::MsgIpc* ui = core_->getUiIpc();
  if (!ui) return;
  // The verifier is already set by now; a failed message costs only the display.
  try {
    rdr::FramedOutStream& os = ui->writeMsg("GuestLoginUi");
    os.writeU8(available ? 1 : 0);
    // Enabled but unavailable is sent as 0, 0: the second byte is never 1 without the first.
    os.writeU8(on ? 1 : 0);
    os.endMsg(true);
  } catch (plat::Exception&) {
  }
}

bool SModuleGuestLogin::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(name, "GuestLoginEnable") != 0) return true;
  uiDecided_ = true;
  enabled_ = in.readU8() != 0;
  updateStatus(core_);
  return true;
}

}  // namespace smisc
