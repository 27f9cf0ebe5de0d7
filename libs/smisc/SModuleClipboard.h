// The feature "Clipboard": the desktop clipboard travels through the user
// interface process. Viewer text (ClientCutText) goes to it as
// "clientCutText"; desktop text it reports ("serverCutText") goes to the
// viewers. While the module runs the agent's own clipboard reports are
// dropped, so that each viewer gets the desktop's text once.
#pragma once

#include <cstdint>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/rdr/ByteReader.h"
#include "kqcore/base/rfb/InputFilter.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace smisc {

class SFeatureClipboard : public score::SFeature {
 public:
  explicit SFeatureClipboard(score::SFeatureManager* manager)
      : score::SFeature("Clipboard", manager) {}
  score::SModule* createModule(score::SModuleMgr* core) override;
};

class SModuleClipboard : public score::SModule,
                         public rfb::InputFilter,
                         private io::MsgIpc::Reader {
 public:
  explicit SModuleClipboard(score::SModuleMgr* core);
  ~SModuleClipboard() override;

  void updateStatus(score::SModuleMgr*) override;
  void uiConnected(bool) override;
  void clientCutText(uint32_t length, const char* text) override;

  // `MaxCutText`, the longest text taken from the user interface.
  static uint32_t maxCutText();

 private:
  // Takes the agent's "serverCutText" while the module runs and drops it;
  // the reader it replaced gets the name back afterwards.
  class AgentCutDrop : public io::MsgIpc::Reader {
   public:
    explicit AgentCutDrop(io::MsgIpc* agent);
    ~AgentCutDrop() override;
    bool readMsg(const char*, rdr::InStream&, io::MsgIpc*) override { return true; }

   private:
    io::MsgIpc::Reader* replaced_ = nullptr;
  };

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  // "enableClipboard": whether viewers may paste or copy at all.
  void sendEnable();

  score::SModuleMgr* core_;
  rdr::ByteReader cutReader_;
  bool cutActive_ = false;
  bool cutDrop_ = false;
  uint32_t cutLength_ = 0;
  AgentCutDrop agentDrop_;
};

}  // namespace smisc
