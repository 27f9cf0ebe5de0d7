// The feature "Audio": while `AudioEnable` is on, each server core has a
// module that owns the desktop's audio source (PulseAudio) and gives it to
// the core's RFB server, whose 6.0 connections send it as an RTP audio track.
#pragma once

#include <memory>

#include "kqcore/base/plat/ConfigParameter.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace aud {
class AudioSourcePulse;
}
namespace plat {
class BoolParameter;
}

namespace smisc {

plat::BoolParameter& audioEnableParam();

class SFeatureAudio : public score::SFeature, private plat::ParameterChangedCallback {
 public:
  explicit SFeatureAudio(score::SFeatureManager* manager);
  ~SFeatureAudio() override;

  bool isEnabled() override;
  score::SModule* createModule(score::SModuleMgr* core) override;

 private:
  void parameterChanged(plat::ConfigParameter* p, int priority) override;
};

class SModuleAudio : public score::SModule {
 public:
  explicit SModuleAudio(score::SModuleMgr* core);
  ~SModuleAudio() override;

  void configChanged(score::SModuleMgr* core) override;
  // In service mode the capture follows the logged-on user.
  void desktopUserChanged(score::SModuleMgr* core) override;

  aud::AudioSourcePulse* source() const noexcept { return source_.get(); }

 private:
  void giveSourceToServer();

  std::unique_ptr<aud::AudioSourcePulse> source_;
};

}  // namespace smisc
