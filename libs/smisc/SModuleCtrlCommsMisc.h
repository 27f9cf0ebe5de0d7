// The requests a running server serves on its control channel: reload,
// stop, disconnect, the parameter queries and settings and the connection
// list. "setConfig" checks every setting before it applies any and always
// answers "setConfigReply" (U8 failed, then on failure the U8-length
// message), so that a refused setting never looks like success.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/String.h"
#include "libs/score/SModule.h"

namespace rdr {
class OutStream;
}

namespace smisc {

class SModuleCtrlCommsMisc : public score::SModule, private io::MsgIpc::Reader {
 public:
  explicit SModuleCtrlCommsMisc(score::SModuleMgr* core);
  ~SModuleCtrlCommsMisc() override;

  // The body of "getConfigReply": the parameter's line, or every listed
  // parameter's (names beginning with "_" are not listed). Secret values
  // are masked.
  static void writeConfigLines(const char* name, rdr::OutStream& out);
  // Null when every setting names a parameter that accepts the value;
  // else the first refusal's message. Nothing is changed.
  static plat::String checkSettings(const plat::ParamValueMap& settings);

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void setConfig(rdr::InStream& in, io::MsgIpc* ipc);
  void getConnections(io::MsgIpc* ipc);
};

}  // namespace smisc
