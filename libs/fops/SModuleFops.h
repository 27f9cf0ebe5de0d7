// The file operations of one server core: offers "SFopsSupported" unless the
// older protocol is chosen, and "SFops" while file sharing is on, a desktop
// user is known, the desktop is not locked against it and the helper
// program is there (a missing one is told once, by a log line and a status
// event).
#pragma once

#include "kqcore/base/plat/ConfigParameter.h"
#include "libs/fops/SFopsExtViaHelper.h"
#include "libs/fops/SFopsSupportedExtension.h"
#include "libs/score/MissingHelper.h"
#include "libs/score/SModule.h"

namespace fops {

class SModuleFops : public score::SModule, private plat::ParameterChangedCallback {
 public:
  explicit SModuleFops(score::SModuleMgr* core);
  ~SModuleFops() override;

  void configChanged(score::SModuleMgr*) override { update(); }
  void desktopUserChanged(score::SModuleMgr*) override { update(); }
  void desktopLockChanged(bool locked) override;

  // The one place that decides which extensions the server offers.
  void update();
  SFopsExtViaHelper& viaHelper() noexcept { return viaHelper_; }
  const score::MissingHelper& missingHelper() const noexcept { return missing_; }

 private:
  void parameterChanged(plat::ConfigParameter*, int) override { update(); }
  bool helperThere();

  score::MissingHelper missing_;
  SFopsExtViaHelper viaHelper_;
  SFopsSupportedExtension supported_;
  bool desktopLocked_ = false;
};

}  // namespace fops
