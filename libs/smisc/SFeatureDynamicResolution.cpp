/*
 * Gives each core a module that registers an RFB extension with the core and serves as that
 * extension's callback. A size request arrives in dynamicResolutionChanged, which first checks for
 * an agent, a server and a DisplayMode module that reports mode support. Only then does it swap
 * the framebuffer and write to the agent, so a request that fails a check leaves the desktop as it
 * was.
 */
#include "libs/smisc/SFeatureDynamicResolution.h"

#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/SolidPixelBuffer.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ServerMode.h"
#include "libs/smisc/tx/SFeatureDisplayMode.h"

namespace smisc {

namespace {
plat::LogSrc dynResModuleLog("DynamicResolution");
}

SFeatureDynamicResolution::SFeatureDynamicResolution(score::SFeatureManager* manager)
    : score::SFeature("DynamicResolution", manager) {
  SDynamicResolutionExt::allowParam();
}

bool SFeatureDynamicResolution::isEnabled() {
  // The server mode is tested on each call, so enabling the feature by its own switch has no
  // effect outside virtual mode.
  return score::serverMode() == score::kModeVirtual && score::SFeature::isEnabled();
}

void SFeatureDynamicResolution::addModule(score::SModuleMgr* core) {
  registerModule(new SModuleDynamicResolution(core, getServerManager()), true);
}

SModuleDynamicResolution::SModuleDynamicResolution(score::SModuleMgr* core,
                                                   score::SFeatureManager* manager)
    : score::SModule(core), manager_(manager), ext_(std::make_unique<SDynamicResolutionExt>(this)) {
  // The core receives a plain pointer while ext_ keeps ownership, so the extension has to be taken
  // off the core before this module's members are destroyed.
  core->setExtension(ext_.get(), true);
}

SModuleDynamicResolution::~SModuleDynamicResolution() {
  // ext_ is still alive in the destructor body. The exception stops here because one that leaves a
  // destructor would end the process.
  try {
    getCore()->setExtension(ext_.get(), false);
  } catch (plat::Exception&) {
  }
}

bool SModuleDynamicResolution::agentCanChangeModes() {
  // Each step may yield null: no manager, no such feature, or no module for this core. All of
  // these count as "cannot change modes".
  score::SFeature* f =
      manager_ ? dynamic_cast<score::SFeature*>(manager_->findFeature("DisplayMode")) : nullptr;
  auto* modes = f ? dynamic_cast<SModuleDisplayMode*>(f->findModule(getCore())) : nullptr;
  return modes && modes->agentSupportsModes();
}

void SModuleDynamicResolution::permissionsChanged(svr::SConn*, const kqauth::Permissions&) {
  ext_->permissionsChanged();
}

void SModuleDynamicResolution::dynamicResolutionChanged(int width, int height) {
  dynResModuleLog.debug("dynamicResolutionChanged(%d, %d)", width, height);
  io::MsgIpc* agent = getCore()->getAgentIpc();
  svr::SServerRfb* server = getCore()->getServer();
  if (!agent || !server) return;
  // A blank desktop that no agent framebuffer would ever replace is worse
  // than keeping the current size.
  if (!agentCanChangeModes()) {
    dynResModuleLog.info("The desktop agent cannot change the display mode");
    return;
  }
  // The server keeps the placeholder until the agent's next framebuffer, so
  // it never points at a buffer this module has freed.
  server->adoptPixelBuffer(std::make_unique<rfb::SolidPixelBuffer>(
      rfb::pixelFormatRgb888(), rfb::Rect(0, 0, width, height), nullptr, 0));
  // The message body is the width and then the height, each as a U32: a request for 1280x720 is
  // written as 1280, 720.
  rdr::FramedOutStream& os = agent->writeMsg("setDisplayMode");
  os.writeU32(uint32_t(width));
  os.writeU32(uint32_t(height));
  os.endMsg(true);
}

}  // namespace smisc
