// What the chat extension asks of the side that reaches the chat window.
#pragma once

namespace chat {

class SChatInterface {
 public:
  virtual ~SChatInterface() = default;
  // A viewer asked to open the chat window.
  virtual void chatStart() = 0;
  virtual void chatMsg(const char* userName, const char* peerName, const char* text) = 0;
  virtual void chatConn(const char* userName, const char* peerName, bool joined) = 0;
};

}  // namespace chat
