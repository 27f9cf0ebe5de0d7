#include "libs/fops/SModuleFops.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/fops/FopsParams.h"
#include "libs/ftCommon/ShareFiles.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/SModuleMgr.h"

namespace fops {

SModuleFops::SModuleFops(score::SModuleMgr* core) : score::SModule(core), viaHelper_(core) {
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

void SModuleFops::update() {
  bool legacy = useLegacyParam();
  getCore()->setExtension(&supported_, !legacy);
  bool wanted = !legacy && bool(ftCommon::shareFilesParam()) && score::hasDesktopUid() &&
                !(disableAtLockParam() && desktopLocked_);
  if (!wanted) viaHelper_.closeAll();
  getCore()->setExtension(&viaHelper_, wanted);
}

}  // namespace fops
