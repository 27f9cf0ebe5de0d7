/*
 * Ties a PulseAudio source to the core's RFB server for as long as the module lives. The server
 * gets a plain pointer while the module keeps ownership, so the pointer is taken back before the
 * source is freed. The source is handed over again on each configuration change, as the server may
 * not exist when the module is made.
 */
#include "libs/smisc/SFeatureAudio.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/AudioSourceWithParams.h"
#include "kqcore/libs/aud/unix/AudioSourcePulse.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ServerMode.h"
#include "libs/score/unix/UserHelperUnix.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {
plat::LogSrc audioLog("SFeatureAudio");
}  // namespace

plat::BoolParameter& audioEnableParam() {
  registerTranslations();
  // Created on first use, after the translations its description needs, and never deleted.
  static auto* p =
      new plat::BoolParameter("AudioEnable", plat::LocDesc("smisc_desc_enableaudio"), true);
  return *p;
}

SFeatureAudio::SFeatureAudio(score::SFeatureManager* manager)
    : score::SFeature("Audio", manager) {
  audioEnableParam().addCallback(this);
  // The capture's settings are there from the start, for the help and the
  // configuration commands, not only once a capture exists.
  aud::audioCaptureDeviceParam();
  aud::audioCaptureOutputParam();
}

SFeatureAudio::~SFeatureAudio() {
  audioEnableParam().removeCallback(this);
}

// Both the feature's own switch and the parameter must be on.
bool SFeatureAudio::isEnabled() {
  return score::SFeature::isEnabled() && audioEnableParam();
}

void SFeatureAudio::parameterChanged(plat::ConfigParameter*, int) {
  // The parameter is part of isEnabled(), so a change of it is announced as a change of the
  // feature.
  notifyEnabledChanged();
}

score::SModule* SFeatureAudio::createModule(score::SModuleMgr* core) {
  return new SModuleAudio(core);
}

SModuleAudio::SModuleAudio(score::SModuleMgr* core)
    : score::SModule(core),
      source_(std::make_unique<aud::AudioSourcePulse>("ktvqserver48x48", core->isEmbedded())) {
  // A user who is already known is applied first, so the server does not receive a source still
  // set up for nobody.
  if (score::isDesktopUidSet()) desktopUserChanged(core);
  giveSourceToServer();
}

SModuleAudio::~SModuleAudio() {
  // An exception must not leave a destructor, so a failure to reach the server is dropped and the
  // source is still freed below.
  try {
    if (svr::SServerRfb* server = getCore()->getServer()) server->setAudioSource(nullptr);
  } catch (plat::Exception&) {
  }
  source_.reset();
}

void SModuleAudio::giveSourceToServer() {
  if (svr::SServerRfb* server = getCore()->getServer()) server->setAudioSource(source_.get());
}

void SModuleAudio::configChanged(score::SModuleMgr*) {
  giveSourceToServer();
}

void SModuleAudio::desktopUserChanged(score::SModuleMgr* core) {
  // In the other modes the source keeps the user it was created with.
  if (score::serverMode() != score::kModeService) return;
  // -1 stands for no desktop user. The environment below likewise stays empty unless the core's
  // helper is the Unix one.
  int uid = score::hasDesktopUid() ? int(score::getDesktopUid()) : -1;
  plat::StringMap env;
  if (auto* helper = dynamic_cast<score::UserHelperUnix*>(core->getUserHelper()))
    env = helper->getEnvironment();
  audioLog.debug("Desktop user %d", uid);
  source_->setDesktopUser(uid, env);
  giveSourceToServer();
}

}  // namespace smisc
