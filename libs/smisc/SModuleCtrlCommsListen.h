// The listening side of the control channel "CtrlComms": the feature
// "CtrlCommsListen" gives each server core a module that opens the core's
// control socket once the core is complete and answers the channel check
// "verifyChannel". The core's hub refuses every peer that is neither root
// nor the server's own user before any handler runs. Log source
// "SModuleCtrlCommsListen".
#pragma once

#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace os {
class NamedPipeListener;
}

namespace smisc {

class SFeatureCtrlCommsListen : public score::SFeature {
 public:
  explicit SFeatureCtrlCommsListen(score::SFeatureManager* manager);

  score::SModule* createModule(score::SModuleMgr* core) override;
};

class SModuleCtrlCommsListen : public score::SModule,
                               private plat::Timer::Callback,
                               private io::MsgIpc::Reader {
 public:
  explicit SModuleCtrlCommsListen(score::SModuleMgr* core);
  ~SModuleCtrlCommsListen() override;

  // Null until listening has started, and when it failed.
  os::NamedPipeListener* listener() const noexcept { return listener_.get(); }

 private:
  bool handleTimeout(plat::Timer* timer) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void startListening();

  std::unique_ptr<os::NamedPipeListener> listener_;
  plat::Timer startTimer_;
};

}  // namespace smisc
