// One viewer connection over a connected descriptor, driven step by step:
// handshake, then client messages and one server message at a time. Every
// read waits at most the time-out (plat::TimedOut); the end of the stream
// throws rdr::EndOfStream; what the server does wrong throws ViewerError.
//
//   Viewer v(fd, false);
//   v.handshake(options);
//   v.setEncodings({encoding::kHextile, encoding::kRaw});
//   v.requestUpdate(false);
//   v.readUntilUpdateEnd();
//   v.framebuffer().savePpm("out.ppm");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/FdOutStream.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "tools/refviewer/ClientWriter.h"
#include "tools/refviewer/ColourMap.h"
#include "tools/refviewer/CursorShape.h"
#include "tools/refviewer/DecoderTable.h"
#include "tools/refviewer/Framebuffer.h"
#include "tools/refviewer/PixelFormat.h"
#include "tools/refviewer/SessionLayer.h"

namespace refviewer {

struct Version {
  int major = 0;
  int minor = 0;

  auto operator<=>(const Version&) const = default;
  std::string text() const { return std::to_string(major) + "." + std::to_string(minor); }
};

struct ViewerOptions {
  // The highest version to speak: 3.3, 3.7, 3.8 or 4.1. A server offering
  // less gets the highest of these it offers.
  Version version{4, 1};
  bool shared = true;
  int timeoutMs = 10000;
  // Non-empty: answer the classic password type (2) when offered, in
  // preference to None.
  std::string password{};
  // Set: the layer speaks the version line and the security phase (5.0),
  // and version is not used.
  std::shared_ptr<SessionLayer> layer{};
  // When the layer speaks 6.0: the SDP offer that ClientInit carries.
  std::string sdpOffer{};
  // 4.1 and later: extensions enabled before ClientInit, so that the server
  // knows them when the connection is initialised.
  std::vector<std::string> extensions{};
};

// What processMessage read.
enum class ServerMsg {
  UpdateEnd,  // an update is complete (3.x FramebufferUpdate, 4.1 message 5)
  UpdateStart,
  Rect,  // one rectangle of a 4.1 update
  ColourMap,
  Bell,
  CutText,
  EnableExtension,
  ExtensionMsg,
  Sync,
  // Taken by the session layer (cipher control).
  LayerMsg,
  // 6.0: a re-initialisation (message 25), kept for takeReInit; a cursor
  // shape (message 26).
  ReInit,
  Cursor,
};

// A message 25 from the server.
struct ReInitMsg {
  bool offer = false;
  bool provisional = false;
  std::string sdp;
};

struct ViewerStats {
  int updates = 0;
  std::map<int, int> rectsByEncoding;
  int syncRequestsAnswered = 0;
  int keepAlivesAnswered = 0;
  int bells = 0;
  // 6.0 cursor messages drawn into cursor(), and those in an encoding
  // this viewer has no decoder for (skipped).
  int cursors = 0;
  int cursorsSkipped = 0;
};

class Viewer {
 public:
  static constexpr uint32_t kKeepAliveId = 0xceeba117;
  // Largest framebuffer or cursor accepted (a bigger one is refused rather
  // than allocated).
  static constexpr int64_t kMaxPixels = Framebuffer::kMaxPixels;

  // fd is connected; owned (closed at the end) when ownsFd.
  Viewer(int fd, bool ownsFd);
  ~Viewer();

  void setTimeoutMs(int ms);

  // Version exchange, security type None or password, ClientInit, ServerInit. A server
  // whose own pixel format is not true colour is sent 32-bit RGB at once.
  void handshake(const ViewerOptions& options);

  void setPixelFormat(const PixelFormat& pf);
  void setEncodings(const std::vector<int>& encodings);
  // The whole framebuffer, or r.
  void requestUpdate(bool incremental);
  void requestUpdate(const Rect& r, bool incremental);
  void keyEvent(uint32_t keysym, bool down);
  // At 6.0 the position is relative to the framebuffer's top-left corner.
  void pointerEvent(int x, int y, uint8_t buttonMask);
  void clientCutText(const std::string& text);
  // 4.1 only.
  void enableExtension(const std::string& name, bool enabled);
  void sendExtensionMsg(const std::string& name, const std::string& payload);
  // "DynamicResolution": asks for a desktop of width x height.
  void requestDesktopSize(uint32_t width, uint32_t height);
  void sendClose(const std::string& message);
  // 6.0: message 25 with an offer, or an answer (never provisional here).
  void sendReInit(bool offer, const std::string& sdp);
  // The oldest message 25 read and not yet taken; false when there is none.
  bool takeReInit(ReInitMsg* out);

  // Reads and handles one server message. A Sync request is answered; a
  // Close throws ViewerError (Closed).
  ServerMsg processMessage();
  // processMessage until an update is complete.
  void readUntilUpdateEnd();

  Version version() const noexcept { return version_; }
  Version serverVersion() const noexcept { return serverVersion_; }
  int securityType() const noexcept { return securityType_; }
  const std::string& desktopName() const noexcept { return name_; }
  // 6.0: the SDP answer of ServerInit.
  const std::string& sdpAnswer() const noexcept { return sdpAnswer_; }
  bool isV6() const noexcept { return version_.major >= 6; }
  // Bytes already read from the descriptor and not yet taken by a message:
  // a caller that polls the descriptor must process them first.
  bool hasBufferedInput();
  int fd() const noexcept { return fd_; }
  const PixelFormat& serverPixelFormat() const noexcept { return serverFormat_; }
  const PixelFormat& pixelFormat() const noexcept { return format_; }
  const Framebuffer& framebuffer() const noexcept { return fb_; }
  // 6.0: the media draws into it.
  Framebuffer& framebuffer() noexcept { return fb_; }
  // The entries of SetColourMapEntries; a colour-mapped format set with
  // setPixelFormat decodes through them.
  const ColourMap& colourMap() const noexcept { return colourMap_; }
  const CursorShape& cursor() const noexcept { return cursor_; }
  const std::string& serverCutText() const noexcept { return cutText_; }
  // Extensions the server has enabled.
  const std::set<std::string>& serverExtensions() const noexcept { return serverExts_; }
  // The extension messages received, oldest first (DesktopName aside; at
  // most kMaxKeptExtensionMsgs of them).
  static constexpr size_t kMaxKeptExtensionMsgs = 1024;
  struct ExtensionMessage {
    std::string name;
    std::string payload;
  };
  std::vector<ExtensionMessage>& extensionMessages() noexcept { return extensionMsgs_; }
  // Reads messages until an extension message of that name is there, then
  // takes it out and gives its payload (the read time limit still holds).
  std::string nextExtensionMessage(const std::string& name);
  const ViewerStats& stats() const noexcept { return stats_; }
  DecoderTable& decoders() noexcept { return decoders_; }
  bool inUpdate() const noexcept { return inUpdate_; }

 private:
  void lingeringClose(int fd) noexcept;
  void exchangeVersion(const ViewerOptions& options);
  void openLayer(const ViewerOptions& options);
  void setVersionDecoders();
  // The layer's turn at a 4.1 message whose type has been read.
  bool layerTakes(int type);
  void runSecurity(const std::string& password);
  void answerPasswordChallenge(const std::string& password);
  void readSecurityResult();
  void readServerInit();
  void readServerInitV4();
  void readServerInitV6();
  // Control messages until ServerInit, whose body (after its type) readBody
  // reads and ends.
  void readUntilServerInit(const std::function<void()>& readBody);
  void readCursorV6();
  void setFramebufferSize(int width, int height);

  ServerMsg processMessageV3();
  ServerMsg processMessageV4();
  // The message types both forms share; false for another type.
  bool processCommonMsg(int type, rdr::InStream& in, ServerMsg* result);
  // The 4.1 messages of the extension and keep-alive layer; false for
  // another type.
  bool processV4ControlMsg(int type, ServerMsg* result);
  void readRect(const Rect& r, int encoding, rdr::InStream& in);
  int encodingOfRectType(int type) const;

  std::string readString32(rdr::InStream& in, uint32_t limit);
  std::string readString8(rdr::InStream& in);
  [[noreturn]] void readFailureReason(int kind, const char* fallback);

  int fd_;
  bool ownsFd_;
  rdr::FdInStream in_;
  rdr::FdOutStream out_;
  rdr::InStreamV4 inV4_;
  std::unique_ptr<ClientWriter> writer_;
  std::shared_ptr<SessionLayer> layer_;

  Version version_;
  Version serverVersion_;
  int securityType_ = 0;
  std::string name_;
  std::string sdpAnswer_;
  std::vector<ReInitMsg> reInits_;
  PixelFormat serverFormat_;
  PixelFormat format_;
  Framebuffer fb_;
  ColourMap colourMap_;
  CursorShape cursor_;
  std::string cutText_;
  std::set<std::string> serverExts_;
  std::vector<ExtensionMessage> extensionMsgs_;
  std::vector<int> encodings_;
  ViewerStats stats_;
  DecoderTable decoders_;
  bool inUpdate_ = false;
};

}  // namespace refviewer
