// The server's end of the link to the desktop agent program: the desktop
// that the RFB server drives, over the named-message channel "Agent".
//
// Server to agent: "start", "stop", "keyEvent" (U32 keysym, U8 down),
// "pointerEvent" (S32 x, S32 y, U32 buttons, U8 relative), "clientCutText"
// (U32 length, bytes), "fbUpdateRequest", "fbSync" (U32 id: every change
// until now in an "fbUpdate" at once, then "fbSynced"), "setParams" (entries of U8-length
// name, U32-length value of at most 1024 bytes, U32 priority),
// "SetXServerOwner" (U64 uid, U64 gid; written by the service manager).
//
// Agent to server: "initRectAndPf" (rect, format), "setPixelBuffer" (format,
// rect, U32 stride in pixels, U8 new memory, then a shared-memory handle
// when new memory is not 0), "setColourMapEntries" (U8 first, U8 count - 1,
// count x U8 r, g, b), "serverCutText" (U32 length, bytes), "bell",
// "desktopFailure" (U8-length text, U8-length type), "closeClients"
// (U32-length text of at most 1024 bytes, U8-length type, U32 reason),
// "fbUpdate" (copied region, S32 dx, S32 dy, changed region),
// "setCursorImage" (U8 present; then format, rect, U32 alpha threshold, U32
// length, pixels), "setCursorPos" (S32 x, S32 y), "localInput",
// "setBlankRegion" (region), "fbSynced" (U32 id of the "fbSync" whose
// changes have all been sent). Rectangles are S32 x1, y1, x2, y2; formats the
// 16-byte wire form; regions the rfb::Region stream form.
//
// Everything from the agent is checked before use; a message that breaks
// the rules ends the agent connection (and the manager starts a new agent).
// The agent's memory is mapped read-only and only when the agent's account
// alone owns it; notices are drawn into memory of the server's own. Main
// thread only; log source "SDesktopAgent".
#pragma once

#include <sys/types.h>

#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rfb/BlankablePixelBuffer.h"
#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/base/rfb/UpdateTracker.h"
#include "kqcore/libs/svr/AgentPixelBuffer.h"
#include "kqcore/libs/svr/SDesktop.h"

namespace plat {
class Configuration;
}
namespace io {
class LogSrcViaIpc;
}

namespace svr {

class AgentMgr;

// The log source "Agent" under which the agent's own lines appear.
io::LogSrcViaIpc& agentLogSrc();

class SDesktopAgent : public SDesktop,
                      public io::IoAcceptor,
                      public io::MsgIpc::Callback,
                      public io::MsgIpc::Reader,
                      public plat::Timer::Callback,
                      public plat::ParameterChangedCallback {
 public:
  static constexpr int kMaxCursorSize = 256;
  static constexpr int kMaxParamValue = 1024;
  static constexpr int kPbTimeoutMs = 1000;
  static constexpr int kGoneTimeoutMs = 3000;

  explicit SDesktopAgent(AgentMgr* agentMgr);
  ~SDesktopAgent() override;

  // Sends the group's parameters (and its children's) to every agent and
  // each change of one of them.
  void watchAgentParams(plat::Configuration* params);

  void keyEvent(uint32_t keysym, bool down) override;
  void pointerEvent(const rfb::Point& pos, int buttonMask, bool relative) override;
  void clientCutText(uint32_t length, const char* text) override;
  void start(SServer* server) override;
  void stop() override;
  void fbUpdateRequest() override;
  bool syncUpdates(uint32_t id) override;
  rfb::Rect getFramebufferRect() override;
  bool adjustPixelFormat(rfb::PixelFormat& pf) override;

  // The transport of an agent that passed the start-up handshake (owned
  // from here on).
  void ioAccept(io::Io* io) override;
  // The manager ends the agent: the channel closes without ipcClosed.
  void disconnectAgent();

  // Whose memory the agent may show besides the agent's own account (the
  // console's X server owner in service mode); uid_t(-1) for none.
  void setXServerOwner(uid_t uid) { xServerOwner_ = uid; }
  // The account the agent runs as (default: this process's effective uid).
  void setAgentUid(uid_t uid) { agentUid_ = uid; }
  // The directory (the agent's private one) whose files may back the
  // framebuffer; default the per-user temporary directory.
  void setShmFileDir(const char* dir) { shmFileDir_ = plat::String(dir); }

  io::MsgIpc& channel() { return channel_; }
  bool isStarted() const { return server_ != nullptr; }
  // The buffer the server is given.
  rfb::PixelBuffer* pixelBuffer() { return blankable_.get(); }
  AgentPixelBuffer* agentBuffer() { return pb_.get(); }

 private:
  enum class Msg {
    kNone,
    kInitRectAndPf,
    kSetPixelBuffer,
    kSetColourMapEntries,
    kServerCutText,
    kBell,
    kDesktopFailure,
    kCloseClients,
    kFbUpdate,
    kSetCursorImage,
    kSetCursorPos,
    kLocalInput,
    kSetBlankRegion,
    kFbSynced,
  };

  void ipcClosed(io::MsgIpc* ipc) override;
  void ipcError(io::MsgIpc* ipc, const plat::Exception& e) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  bool handleTimeout(plat::Timer* t) override;
  void parameterChanged(plat::ConfigParameter* p, int priority) override;

  // One message; the step reached is kept across deliveries.
  bool read(Msg msg, rdr::InStream& in);
  bool readSetPixelBuffer(rdr::InStream& in);
  bool readServerCutText(rdr::InStream& in);
  bool readFbUpdate(rdr::InStream& in);
  bool readSetCursorImage(rdr::InStream& in);
  // Bytes into `dst` until `have` reaches `total`, one checkpoint per chunk.
  void readBytesResumably(rdr::InStream& in, uint8_t* dst, uint32_t total);
  void resetReading();

  // The agent's memory, mapped read-only when it is owned by a trusted uid.
  std::unique_ptr<plat::SharedMem> receiveShm(rdr::InStream& in);
  void newFramebuffer(const rfb::PixelFormat& pf, const rfb::Rect& rect, uint32_t stride,
                      std::unique_ptr<plat::SharedMem>& shm);
  void installFramebuffer(std::unique_ptr<AgentPixelBuffer> pb);
  // The "cannot show the desktop" notice, in a buffer of the server's own.
  void showFailureNotice();
  void drawNotice(AgentPixelBuffer& pb);
  void updateWhole();

  void sendEmpty(const char* name);
  void sendParams(plat::ConfigParameter* only);
  void addParams(rdr::OutStream& os, plat::Configuration* group, int* count);
  void writeParam(rdr::OutStream& os, plat::ConfigParameter* p);
  void watch(plat::Configuration* group, bool add);
  void agentGone();

  AgentMgr* agentMgr_;
  SServer* server_ = nullptr;
  io::MsgIpc channel_;

  Msg current_ = Msg::kNone;
  int step_ = 0;
  // setPixelBuffer fields kept between steps.
  rfb::PixelFormat newPf_;
  rfb::Rect newRect_;
  uint32_t newStride_ = 0;
  bool newMemory_ = false;
  // Resumable byte reading.
  plat::MBuf<uint8_t> bytes_;
  uint32_t bytesHave_ = 0;
  uint32_t bytesLength_ = 0;
  rfb::UpdateInfo update_;
  int updateProgress_ = -1;
  std::unique_ptr<rfb::CursorWithAlpha> cursor_;
  bool cursorSwap_ = false;
  int blankProgress_ = -1;
  rfb::Region newBlank_;

  std::unique_ptr<AgentPixelBuffer> pb_;
  std::unique_ptr<rfb::BlankablePixelBuffer> blankable_;
  plat::Timer pbTimer_;
  plat::Timer goneTimer_;
  plat::Configuration* agentParams_ = nullptr;
  rfb::Region blankRegion_;

  uid_t agentUid_;
  uid_t xServerOwner_ = uid_t(-1);
  plat::String shmFileDir_;
};

}  // namespace svr
