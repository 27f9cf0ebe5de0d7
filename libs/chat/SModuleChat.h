// The chat module of one server core: offers "Chat" to the viewers while
// `EnableChat` is on and relays between them and the chat window of the
// user interface.
//
// "Ui" messages, to the user interface: "ChatUi" (u8 1 chat enabled, 0
// not), "ChatStart" (empty), "ChatMsg" (U8 strings user name and peer name,
// U32-length text), "ChatConn" (u8 1 joined, 0 left; U8 strings user name
// and peer name). From it: "ChatRunning" and "ChatFocus" (u8, not 0 for
// yes) and "ChatSend" (U32-length text, at most 1024 bytes kept: a line of
// the desktop user for the viewers).
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "libs/chat/SChatExtension.h"
#include "libs/chat/SChatInterface.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"

namespace plat {
class BoolParameter;
}

namespace chat {

// `EnableChat`, also the parameter of the permission "h".
plat::BoolParameter& enableChatParam();

class SFeatureChat : public score::SFeature {
 public:
  explicit SFeatureChat(score::SFeatureManager* manager);
  void addModule(score::SModuleMgr* core) override;
};

class SModuleChat : public score::SModule, public SChatInterface, private io::MsgIpc::Reader {
 public:
  explicit SModuleChat(score::SModuleMgr* core);
  ~SModuleChat() override;

  void updateStatus(score::SModuleMgr* core) override;
  void uiConnected(bool connected) override;

  void chatStart() override;
  void chatMsg(const char* userName, const char* peerName, const char* text) override;
  void chatConn(const char* userName, const char* peerName, bool joined) override;

  SChatExtension& extension() noexcept { return ext_; }

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  // Starts a message to the user interface; null while it is not there.
  rdr::FramedOutStream* startUi(const char* name);
  void sendUi(const char* name, const uint8_t* flag);

  score::SModuleMgr* core_;
  SChatExtension ext_;
};

}  // namespace chat
