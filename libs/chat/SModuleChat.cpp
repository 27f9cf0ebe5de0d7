/*
 * Joins SChatExtension, which talks to the viewers, to the "Ui" channel, which leads to the chat
 * window. The extension calls the SChatInterface methods, which write channel messages; readMsg()
 * turns messages from the channel into calls on the extension. EnableChat is read afresh at each
 * use, but offering or withdrawing the extension waits for updateStatus(). Channel write errors
 * are logged here and do not reach the extension.
 */
#include "libs/chat/SModuleChat.h"

#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/chat/ChatMessages.h"
#include "libs/score/SModuleMgr.h"

namespace chat {

namespace {

plat::LogSrc moduleLog("SModuleChat");

// The names the module listens for. A new message needs its name here and a branch in readMsg().
const char* const kUiMessages[] = {"ChatRunning", "ChatFocus", "ChatSend"};

// Declared while static initialisers run, so that the permission "h" finds
// its parameter by name and the command line may set it.
[[maybe_unused]] const bool declared = (enableChatParam(), true);

}  // namespace

plat::BoolParameter& enableChatParam() {
  // Statics inside the function are set up on the first call and in this order: the catalogue is
  // registered before the parameter that names one of its keys exists, even when another file's
  // static initialiser calls first.
  static const int catalogue = registerChatTranslations();
  (void)catalogue;
  static plat::BoolParameter p("EnableChat", plat::LocDesc("chat_param_enable"), true);
  return p;
}

SFeatureChat::SFeatureChat(score::SFeatureManager* manager) : score::SFeature("Chat", manager) {}

void SFeatureChat::addModule(score::SModuleMgr* core) {
  registerModule(new SModuleChat(core), true);
}

SModuleChat::SModuleChat(score::SModuleMgr* core) : score::SModule(core), core_(core), ext_(this) {
  ipc = core_->getUiIpc();
  if (ipc)
    for (const char* name : kUiMessages) ipc->addReader(name, this);
}

SModuleChat::~SModuleChat() {
  try {
    // Withdrawn while ext_ still exists, as members are destroyed after this body. An exception
    // leaving a destructor would end the program, so it is caught and the steps below still run.
    core_->setExtension(&ext_, false);
  } catch (plat::Exception& e) {
    moduleLog.error("Removing the extension: %s", e.str());
  }
  const uint8_t off = 0;
  sendUi("ChatUi", &off);
  if (ipc) ipc->removeReader(this);
  // startUi() takes null for no user interface, so nothing more is written.
  ipc = nullptr;
}

void SModuleChat::updateStatus(score::SModuleMgr*) {
  bool enabled = enableChatParam();
  core_->setExtension(&ext_, enabled);
  const uint8_t flag = enabled ? 1 : 0;
  sendUi("ChatUi", &flag);
}

void SModuleChat::uiConnected(bool connected) {
  if (!connected) {
    // Clears the focus as well, so viewers that saw state 3 are sent 0.
    ext_.setRunning(false);
    return;
  }
  // A user interface that comes after the last status update would not
  // know until the next one.
  const uint8_t flag = enableChatParam() ? 1 : 0;
  sendUi("ChatUi", &flag);
}

rdr::FramedOutStream* SModuleChat::startUi(const char* name) {
  if (!ipc || !ipc->isConnected()) return nullptr;
  return &ipc->writeMsg(name);
}

// flag is a pointer so that null can mean an empty message, which differs from a message holding
// 0.
void SModuleChat::sendUi(const char* name, const uint8_t* flag) {
  try {
    if (rdr::FramedOutStream* os = startUi(name)) {
      if (flag) os->writeU8(*flag);
      os->endMsg(true);
    }
  } catch (plat::Exception& e) {
    // The channel's own close handling follows; chat has nothing to keep.
    moduleLog.error("%s: %s", name, e.str());
  }
}

void SModuleChat::chatStart() {
  sendUi("ChatStart", nullptr);
}

void SModuleChat::chatMsg(const char* userName, const char* peerName, const char* text) {
  try {
    if (rdr::FramedOutStream* os = startUi("ChatMsg")) {
      os->writeString8(userName);
      os->writeString8(peerName);
      os->writeString32(text, int(SChatExtension::kMaxText));
      os->endMsg(true);
    }
  } catch (plat::Exception& e) {
    moduleLog.error("ChatMsg: %s", e.str());
  }
}

void SModuleChat::chatConn(const char* userName, const char* peerName, bool joined) {
  try {
    if (rdr::FramedOutStream* os = startUi("ChatConn")) {
      os->writeU8(joined ? 1 : 0);
      os->writeString8(userName);
      os->writeString8(peerName);
      os->endMsg(true);
    }
  } catch (plat::Exception& e) {
    moduleLog.error("ChatConn: %s", e.str());
  }
}

bool SModuleChat::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (!std::strcmp(name, "ChatRunning")) {
    ext_.setRunning(in.readU8() != 0);
  } else if (!std::strcmp(name, "ChatFocus")) {
    ext_.setFocus(in.readU8() != 0);
  } else if (!std::strcmp(name, "ChatSend")) {
    // The user interface is the desktop user's: an overlong line is cut,
    // not a reason to drop the channel.
    uint32_t length = in.readU32();
    // At most 1024 bytes are taken as text: a length of 3000 gives 1024, a length of 8 stays 8.
    uint32_t keep = length < SChatExtension::kMaxText ? length : SChatExtension::kMaxText;
    plat::String text = in.readStringN(int(keep), true);
    // Checked after the read and for each line, so switching chat off stops desktop lines before
    // the next updateStatus().
    if (enableChatParam()) ext_.sendText(text.c_str());
  }
  return true;
}

}  // namespace chat
