#include "libs/smisc/SModuleProductUri.h"

#include <cstring>

#include "kqcore/base/http/UserAgent.h"
#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/SModuleMgr.h"

namespace smisc {

score::SModule* SFeatureProductUri::createModule(score::SModuleMgr* core) {
  return new SModuleProductUri(core);
}

void SModuleProductUri::updateStatus(score::SModuleMgr*) {
  plat::String uri = http::productUri(nullptr);
  // A string8 would cut a longer address into a wrong one: none is sent.
  if (std::strlen(uri.c_str()) > 255) uri = plat::String("");
  rdr::FramedOutStream& os = core_->getUiIpc()->writeMsg("productUri");
  os.writeString8(uri.c_str());
  os.endMsg(true);
}

}  // namespace smisc
