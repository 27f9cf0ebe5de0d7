// The configuration module of a core: follows the "GroupPolicy" switch and
// answers "getParam" on the core's control channel (once the core has one)
// with the current value of a parameter of the global group.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/Feature.h"
#include "libs/score/SModule.h"

namespace feature {
class FeatureManager;
}
namespace rdr {
class OutStream;
}

namespace smisc {

class SModuleConfig : public score::SModule,
                      private feature::Feature::Observer,
                      private io::MsgIpc::Reader {
 public:
  SModuleConfig(score::SModuleMgr* core, feature::FeatureManager* features);
  ~SModuleConfig() override;

  // The body of "getParamResult" for the name: U8 1 and the value as a
  // U32-length text (a secret's as the mask), or U8 0 alone when no
  // parameter has that name (ignoring case, child groups included).
  static void writeParamResult(const char* name, rdr::OutStream& out);

  // "getParam": the name as a U8-length text; answered on the same channel.
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

 protected:
  feature::Feature* policyFeature() const noexcept { return policy_; }

 private:
  feature::Feature* policy_ = nullptr;
};

}  // namespace smisc
