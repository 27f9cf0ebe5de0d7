// The client's messages. Below 4.1 a message is a u8 type and its body on
// the plain stream; at 4.1 it is a V4-framed message beginning with a u16
// type. The bodies are the same except where noted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kqcore/base/rdr/OutStreamV4.h"
#include "tools/refviewer/PixelFormat.h"
#include "tools/refviewer/Rect.h"

namespace refviewer {

namespace clientmsg {
constexpr int kSetPixelFormat = 0;
constexpr int kSetEncodings = 2;
constexpr int kFramebufferUpdateRequest = 3;
constexpr int kKeyEvent = 4;
constexpr int kPointerEvent = 5;
constexpr int kClientCutText = 6;
constexpr int kClientInit = 16;
constexpr int kEnableExtension = 17;
constexpr int kExtensionMsg = 18;
constexpr int kClose = 19;
constexpr int kSync = 20;
constexpr int kReInit = 25;
}  // namespace clientmsg

class ClientWriter {
 public:
  // framed: the 4.1 form. out is not owned.
  ClientWriter(rdr::OutStream* out, bool framed);

  bool isFramed() const noexcept { return framed; }

  // Below 4.1 one byte without a type; at 4.1 message 16.
  void writeClientInit(bool shared);
  void writeSetPixelFormat(const PixelFormat& pf);
  void writeSetEncodings(const std::vector<int>& encodings);
  // Below 4.1: incremental, x, y, w, h; at 4.1: x, y, w, h, incremental,
  // remove.
  void writeFramebufferUpdateRequest(const Rect& r, bool incremental, bool remove = false);
  void writeKeyEvent(uint32_t keysym, bool down);
  void writePointerEvent(int x, int y, uint8_t buttonMask);
  void writeClientCutText(const std::string& text);
  // 4.1 only.
  void writeEnableExtension(const std::string& name, bool enabled);
  // The extension's name, then its payload as given.
  void writeExtensionMsg(const std::string& name, const std::string& payload);
  void writeSync(uint32_t id, bool reply);
  void writeClose(const std::string& message, int flags, const std::string& typeName);

  // 6.0: ClientInit with the SDP offer; message 25 (an offer, or an answer
  // with its provisional flag); the PointerEvent with 32-bit coordinates
  // and the relative flag.
  void writeClientInitV6(bool shared, const std::string& sdp);
  void writeReInit(bool offer, bool provisional, const std::string& sdp);
  void writePointerEventV6(int32_t x, int32_t y, uint32_t buttonMask, bool relative);

 private:
  void startMsg(int type);
  void endMsg();
  void writeString8(const std::string& text);
  void writeString32(const std::string& text);
  void requireFramed(const char* what) const;

  rdr::OutStream* plain;
  rdr::OutStreamV4 v4;
  bool framed;
  rdr::OutStream* os;
};

}  // namespace refviewer
