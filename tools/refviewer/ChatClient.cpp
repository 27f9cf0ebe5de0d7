/*
 * Turns chat options into one scripted conversation with a server, and converts between chat
 * payload bytes and ChatEvent. The run enables the extension, waits for a first update to learn
 * whether the server offers it, sends its messages, then drains what has arrived until enough text
 * lines have come or time runs out. The codec functions hold no state. Incoming messages reach the
 * run through the viewer's shared queue, from which it takes just its own.
 */
#include "tools/refviewer/ChatClient.h"

#include <cstdlib>
#include <memory>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"
#include "tools/refviewer/PayloadReader.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {
constexpr const char* kName = "Chat";
}  // namespace

std::string ChatClient::encodeOpen() {
  return std::string(1, '\0');
}

// The length goes out high byte first, so "hi" becomes 1, 0, 0, 0, 2, 'h', 'i'.
std::string ChatClient::encodeText(const std::string& text) {
  std::string out(1, '\1');
  uint32_t n = uint32_t(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((n >> shift) & 0xFF));
  return out + text;
}

ChatEvent ChatClient::decode(const std::string& payload) {
  PayloadReader r(payload, "Chat");
  ChatEvent e;
  uint8_t code = r.u8();
  if (code == ChatEvent::kState) {
    e.kind = ChatEvent::kState;
    e.state = r.u32();
  } else if (code == ChatEvent::kText) {
    e.kind = ChatEvent::kText;
    // A declared length of 1024 still passes, while 1025 is refused even if all the bytes are
    // there.
    e.text = r.string32(kMaxText);
  } else {
    throw ViewerError(ViewerError::Kind::Protocol, "Chat message of type " + std::to_string(code));
  }
  return e;
}

std::string ChatClient::describe(const ChatEvent& e) {
  if (e.kind == ChatEvent::kState) return "chat state " + std::to_string(e.state);
  return "chat text " + e.text;
}

// For -chat, *ok is left untouched, so the caller has to set it to true beforehand.
bool ChatOptions::parseOption(const std::string& option, const std::string& value, bool* ok) {
  if (option == "-chat") {
    lines.push_back(value);
  } else if (option == "-chatlog") {
    *ok = !value.empty();
    logFile = value;
  } else if (option == "-chatwait") {
    // Both tests on the text are needed: "12x" leaves end at 'x', while an empty value leaves end
    // on the terminator and would otherwise pass as 0.
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    *ok = !value.empty() && *end == '\0' && n >= 0 && n <= 1000000;
    waitLines = int(n);
  } else {
    return false;
  }
  return true;
}

int ChatOptions::run(Viewer& viewer, int timeoutMs, FILE* out) const {
  if (viewer.version() < Version{4, 1})
    throw ViewerError(ViewerError::Kind::Unsupported, "chat needs protocol 4.1");
  viewer.enableExtension(kName, true);
  // The server's EnableExtension messages come before the first update.
  viewer.requestUpdate(false);
  viewer.readUntilUpdateEnd();
  if (!viewer.serverExtensions().count(kName)) {
    fprintf(out, "chat: Chat not offered\n");
    return 1;
  }
  // The deleter closes the log on each way out, including when decoding or reading throws.
  std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, &fclose);
  if (!logFile.empty()) {
    log.reset(fopen(logFile.c_str(), "w"));
    if (!log) throw plat::Exception(0, "cannot write %s", logFile.c_str());
  }
  if (open) viewer.sendExtensionMsg(kName, ChatClient::encodeOpen());
  for (const std::string& line : lines)
    viewer.sendExtensionMsg(kName, ChatClient::encodeText(line));
  // A round trip: the lines have been handled once the answer is there.
  viewer.requestUpdate(Rect{0, 0, 1, 1}, false);
  viewer.readUntilUpdateEnd();

  // Set after the round trip, so timeoutMs covers just the wait for the server's messages.
  plat::Time deadline = plat::getMonoTime() + plat::Time(timeoutMs) * plat::kTimeUnitsPerMs;
  int received = 0;
  bool timedOut = false;
  for (;;) {
    auto& msgs = viewer.extensionMessages();
    // The index stays put after an erase because the next message has moved into its place;
    // messages of other extensions stay queued.
    for (size_t i = 0; i < msgs.size();) {
      if (msgs[i].name != kName) {
        i++;
        continue;
      }
      // Decoded before the erase, which destroys the payload.
      ChatEvent e = ChatClient::decode(msgs[i].payload);
      msgs.erase(msgs.begin() + long(i));
      if (e.kind == ChatEvent::kText) received++;
      if (log) {
        fprintf(log.get(), "%s\n", ChatClient::describe(e).c_str());
        // Flushed per message so that the log can be followed while the run is still waiting.
        fflush(log.get());
      }
    }
    // Tested before any waiting: with waitLines 0 the run logs what is already queued and ends.
    // State messages do not count.
    if (received >= waitLines) break;
    // Worked out afresh each turn, so unrelated traffic cannot stretch the deadline. Less than a
    // millisecond left divides to 0 and counts as expired.
    int64_t leftMs = (deadline - plat::getMonoTime()) / plat::kTimeUnitsPerMs;
    try {
      // Uses the exception that a read timeout raises, so both cases end in the one handler below.
      if (leftMs <= 0) throw plat::TimedOut();
      viewer.setTimeoutMs(int(leftMs));
      viewer.processMessage();
    } catch (plat::TimedOut&) {
      timedOut = true;
      break;
    }
  }
  fprintf(out, "chat sent %zu, received %d%s\n", lines.size(), received,
          timedOut ? ", timed out" : "");
  return timedOut ? 2 : 0;
}

}  // namespace refviewer
