/*
 * Makes the module whose setter member does the work.
 */
#include "libs/smisc/SModuleDscp.h"

namespace smisc {

score::SModule* FeatureDscp::createModule(score::SModuleMgr* core) {
  return new SModuleDscp(core);
}

}  // namespace smisc
