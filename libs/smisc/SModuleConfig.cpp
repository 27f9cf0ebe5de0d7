/*
 * Answers "getParam" queries on the core's control channel and observes the "GroupPolicy" feature,
 * whose changes a derived class can act on. The constructor registers for both, and the destructor
 * withdraws both. A request goes from readMsg, which takes the name and frames the reply, to
 * writeParamResult, which fills in the body.
 */
#include "libs/smisc/SModuleConfig.h"

#include <cstring>

#include "kqcore/base/io/CtrlComms.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/score/FeatureManager.h"
#include "libs/score/SModuleMgr.h"

namespace smisc {

SModuleConfig::SModuleConfig(score::SModuleMgr* core, feature::FeatureManager* features)
    : score::SModule(core) {
  policy_ = features ? features->findFeature("GroupPolicy") : nullptr;
  if (policy_) policy_->registerObserver(this, true);
  if (io::CtrlComms* ctrl = core->getCtrlComms()) ctrl->addReader("getParam", this);
}

SModuleConfig::~SModuleConfig() {
  if (io::CtrlComms* ctrl = getCore()->getCtrlComms()) ctrl->removeReader(this);
  if (policy_) policy_->registerObserver(this, false);
}

void SModuleConfig::writeParamResult(const char* name, rdr::OutStream& out) {
  plat::ConfigParameter* param = plat::Configuration::global().get(name, true);
  // An unknown name still gets a reply, the single byte 0, so the asker can tell it from an empty
  // value, which is 1 and an empty text.
  if (!param) {
    out.writeU8(0);
    return;
  }
  out.writeU8(1);
  // A secret never leaves the server, as in getConfig's lines.
  out.writeString32(param->isSecret() ? plat::ConfigParameter::kSecretMask
                                      : param->getValueStr().c_str());
}

bool SModuleConfig::readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) {
  if (std::strcmp(name, "getParam") != 0) return false;
  plat::String param = in.readString8(true);
  rdr::FramedOutStream& out = ipc->writeMsg("getParamResult");
  writeParamResult(param.c_str(), out);
  out.endMsg(true);
  return true;
}

}  // namespace smisc
