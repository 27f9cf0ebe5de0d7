/*
 * Works out afresh which extensions to offer whenever the configuration, the desktop user, the
 * lock or the protocol parameter changes. All of these lead to update(), which keeps no record of
 * its last answer.
 */
#include "libs/fops/SModuleFops.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/fops/FopsParams.h"
#include "libs/ftCommon/ShareFiles.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/SModuleMgr.h"

namespace fops {

SModuleFops::SModuleFops(score::SModuleMgr* core)
    : score::SModule(core),
      missing_(core->getEventDb(), SFopsConnProcess::kProgram, "file operations",
               "score_feature_fileops"),
      viaHelper_(core) {
  useLegacyParam().addCallback(this);
  update();
}

SModuleFops::~SModuleFops() {
  viaHelper_.closeAll();
  try {
    getCore()->setExtension(&viaHelper_, false);
    getCore()->setExtension(&supported_, false);
  } catch (plat::Exception&) {
    // The core is leaving; its connections go with it.
  }
  useLegacyParam().removeCallback(this);
}

void SModuleFops::desktopLockChanged(bool locked) {
  desktopLocked_ = locked;
  update();
}

bool SModuleFops::helperThere() {
  try {
    SFopsConnProcess::helperPath();
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    missing_.failed(text);
    return false;
  }
  missing_.started();
  return true;
}

void SModuleFops::update() {
  bool legacy = useLegacyParam();
  getCore()->setExtension(&supported_, !legacy);
  // helperThere() stands last so that a missing helper is reported only when all the other
  // conditions hold.
  bool wanted = !legacy && bool(ftCommon::shareFilesParam()) && score::hasDesktopUid() &&
                !(disableAtLockParam() && desktopLocked_) && helperThere();
  // Must come before the withdrawal: disabling a connection drops its helper without telling the
  // viewer.
  if (!wanted) viaHelper_.closeAll();
  getCore()->setExtension(&viaHelper_, wanted);
}

}  // namespace fops
