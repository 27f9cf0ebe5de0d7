// The RFB extension "Chat". Viewer to server: u8 0 opens the chat window,
// u8 1 with a U32-length text (at most kMaxText bytes) is a chat line.
// Server to viewer: u8 2 with the u32 window state (kRunning, kFocus), and
// u8 3 with a U32-length text, a line of the desktop user. Only viewers
// whose session grants "h" are heard or told anything.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "kqcore/libs/rfb/Extension.h"

namespace rdr {
class OutStream;
}

namespace chat {

class SChatInterface;

class SChatExtension : public rfb::SExtension {
 public:
  static constexpr uint32_t kMaxText = 1024;
  static constexpr uint32_t kFocus = 1;
  static constexpr uint32_t kRunning = 2;
  enum Code : uint8_t { kOpen = 0, kText = 1, kState = 2, kLocalText = 3 };

  explicit SChatExtension(SChatInterface* chat) : chat_(chat) {}

  const char* getName() override { return "Chat"; }
  bool processMsg(rdr::InStream& is, rfb::Connection* conn) override;
  void setEnabled(rfb::Connection* conn, bool enabled) override;
  void peerExtensionEnabled(rfb::Connection* conn, const char* name, bool enabled) override;

  // Each sends the state to every connection when it changed; focus
  // without a running window is no state.
  void setRunning(bool running);
  void setFocus(bool focus);
  uint32_t state() const noexcept { return state_; }

  // A line of the desktop user to every connection that may chat.
  void sendText(const char* text);

  // At most kMaxText bytes of the text, cut before a whole character.
  static std::string cutText(const char* text);

  // The viewer may chat: its session grants "h".
  static bool mayChat(rfb::Connection* conn);

 private:
  void setBit(uint32_t bit, bool on);
  void sendState(rfb::Connection* conn);
  // One message to a connection that may chat and has a writer.
  void send(rfb::Connection* conn, const std::function<void(rdr::OutStream&)>& payload);

  SChatInterface* chat_;
  std::set<rfb::Connection*> conns_;
  uint32_t state_ = 0;
};

}  // namespace chat
