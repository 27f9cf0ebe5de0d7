// The viewer's side of "Chat". To the server: u8 0 (open the chat window)
// or u8 1 and a U32-length text (a chat line, at most kMaxText bytes). From
// it: u8 2 and the u32 window state (2 running, 1 focused), or u8 3 and a
// U32-length text (a line of the desktop user).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace refviewer {

class Viewer;

struct ChatEvent {
  enum Kind : uint8_t { kState = 2, kText = 3 };
  Kind kind = kState;
  uint32_t state = 0;
  std::string text;
};

struct ChatClient {
  static constexpr uint32_t kMaxText = 1024;

  static std::string encodeOpen();
  // Sent as given, even beyond kMaxText (a test's overlong line).
  static std::string encodeText(const std::string& text);
  // Throws ViewerError (Protocol) for a payload that is neither.
  static ChatEvent decode(const std::string& payload);
  // "chat state 3" or "chat text TEXT".
  static std::string describe(const ChatEvent& event);
};

// The command line: -chatopen asks for the chat window, -chat TEXT sends a
// line (in order, repeatable), -chatlog FILE gets a line per message from
// the server as it comes, -chatwait N keeps the run going until N lines of
// the desktop user have come.
struct ChatOptions {
  // True when `option` is one of the options with a value; *ok false for a
  // bad value. (-chatopen, without one, is the command line's to set.)
  bool parseOption(const std::string& option, const std::string& value, bool* ok);
  bool active() const noexcept {
    return open || !lines.empty() || !logFile.empty() || waitLines > 0;
  }
  // After the handshake: 1 when the server does not offer "Chat", 2 when
  // the time ran out before -chatwait was met; prints "chat sent N,
  // received M" to out.
  int run(Viewer& viewer, int timeoutMs, FILE* out) const;

  bool open = false;
  std::vector<std::string> lines;
  std::string logFile;
  int waitLines = 0;
};

}  // namespace refviewer
