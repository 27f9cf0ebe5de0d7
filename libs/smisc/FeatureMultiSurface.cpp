/*
 * Registers an extension object with the core for the lifetime of the module.
 */
#include "libs/smisc/FeatureMultiSurface.h"

#include "kqcore/libs/svr/MultiSurfaceExtension.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"

namespace smisc {

namespace {

class SModuleMultiSurface : public score::SModule {
 public:
  explicit SModuleMultiSurface(score::SModuleMgr* core) : score::SModule(core) {
    core->setExtension(&extension_, true);
  }
  // The core was given the address of a member, so it has to be unregistered before that member is
  // destroyed.
  ~SModuleMultiSurface() override { getCore()->setExtension(&extension_, false); }

 private:
  rfbext::MultiSurfaceExtension extension_;
};

}  // namespace

score::SModule* FeatureMultiSurface::createModule(score::SModuleMgr* core) {
  return new SModuleMultiSurface(core);
}

}  // namespace smisc
