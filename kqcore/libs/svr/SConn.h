// The server's object for one viewer: an RFB server connection whose owner
// hooks decide the blacklist, the sharing rules and the desktop user's
// approval, the time-outs, which input and clipboard events reach the
// desktop, and what goes into each framebuffer update (requested area,
// translation into the viewer's format, cursor, colour map, resize).
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/base/rfb/TransPixelBuffer.h"
#include "kqcore/base/rfb/UpdateTracker.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SMsgWriter.h"
#include "kqcore/libs/svr/VideoSource.h"

namespace plat {
class BoolParameter;
class EnumParameter;
class IntParameter;
}  // namespace plat

namespace svr {

class SServerRfb;

class SConn : public rfb::SConnection,
              public rfb::SConnCallback,
              public rtp::VideoSource,
              public rfb::WriteSetCursorCallback,
              public io::IoHandler,
              public kqauth::SSessionWithPerms::Callback,
              public plat::ParameterChangedCallback {
 public:
  // Messages of one viewer handled in one turn of the event loop.
  static constexpr int kMsgsPerTurn = 64;

  explicit SConn(SServerRfb* server);
  ~SConn() override;
  SConn(const SConn&) = delete;
  SConn& operator=(const SConn&) = delete;

  void ioAccept(io::Io* io) override;
  void start();
  void restartIdleTimer();
  void releasePressedKeys();
  void queryConnectResult(const kqauth::Permissions& permissions, bool timedOut);

  // rfb::SConnection
  void close(const rfb::ConnClose& reason) override;
  void suspendMsgs(bool suspend) override;
  bool handleTimeout(plat::Timer* timer) override;
  void setSession(std::unique_ptr<kqauth::SSession> s) override;
  void initialisationDone() override;
  void setPixelFormat(const rfb::PixelFormat& pf) override;

  // rfb::ConnCallback and rfb::SConnCallback
  void versionAgreed(rfb::Connection* conn) override;
  void authenticated(rfb::Connection* conn) override;
  void closing(rfb::Connection*, const rfb::ConnClose&) override {}
  void sync(rfb::Connection*, uint32_t, bool) override {}
  void clientCutText(rfb::Connection* conn, int length, const char* text) override;
  void translateError(rfb::ConnClose& out, const plat::Exception& e) override;
  void secTypesOffered(rfb::SConnection*) override {}
  bool queryConnect(rfb::SConnection* conn) override;
  void clientInit(rfb::SConnection* conn, bool shared) override;
  void initialColourMapNeeded(rfb::SConnection* conn) override;
  void pixelFormatChanged(rfb::SConnection* conn, const rfb::PixelFormat& pf) override;
  void framebufferUpdateRequest(rfb::SConnection* conn, const rfb::Rect& r, bool incremental,
                                bool remove) override;
  void keyEvent(rfb::SConnection* conn, uint32_t key, bool down) override;
  void pointerEvent(rfb::SConnection* conn, const rfb::Point& pos, uint8_t buttonMask,
                    bool relative) override;
  int preferredEncoding(rfb::SConnection* conn, int count, const int* encodings) override;
  void cursorSupportChanged(rfb::SConnection* conn) override;
  void encodingsSet(rfb::SConnection* conn) override;
  rfb::SSecTypeFactoryMgr* getSecTypeFactory() override;
  rfb::SCipherFactoryMgr* getCipherFactory() override;
  kqauth::SAuthFactoryMgr* getAuthFactory() override;
  rtp::VideoSource* getVideoSource() override;
  aud::AudioSource* getAudioSource() override;
  bool rekeyAfterAuth() override { return false; }

  // io::IoHandler
  void ioReadable(io::Io* io) override;
  void ioWritable(io::Io* io) override;
  void ioShutdown(io::Io* io) override;

  void permissionsChanged(kqauth::SSessionWithPerms* session,
                          const kqauth::Permissions& previous) override;
  void parameterChanged(plat::ConfigParameter* p, int priority) override;

  // rtp::VideoSource
  void startVideo(rtp::VideoSender* sender) override;
  void regionLost(const rfb::Region& region, bool refreshDesktop, bool disableCopy) override;
  rfb::Rect getFramebufferRect() override { return framebuffer; }
  const rfb::PixelFormat& getPixelFormat() override { return pixelFormat; }
  void stopVideo() override;

  void writeSetCursorCallback(rfb::SMsgWriter* writer) override;

  // Called by the server.
  void pixelBufferChanged();
  void setColourMapEntries(uint32_t first, uint32_t count);
  void serverCutText(uint32_t length, const char* text);
  void bell();
  void setDesktopName(const char* name);
  void tryUpdate();
  void markCursorPos();
  void cursorShapeChanged();
  void mediaChanged();
  // The server's desktop changes for this viewer (view permission only).
  rfb::SimpleUpdateTracker& getTracker() noexcept { return tracker; }

  bool isAuthenticatedState() const;
  // The server is going while this connection's close is still being
  // flushed: leaves it now; true when the connection may be deleted at once.
  bool serverGone();
  // Whether a key of this viewer holds keysym down at the desktop.
  bool hasPressed(uint32_t keysym) const;
  bool isRelativePointer() const noexcept { return relativePointer; }
  const rfb::Point& getLastPointerPos() const noexcept { return lastPointerPos; }
  bool viewPermitted() const noexcept { return viewAllowed; }
  bool wantsUpdates() const { return !requested.isEmpty(); }
  // Whether this viewer needs the cursor drawn into its pictures (the
  // state, permission and own-cursor rules).
  bool needsRenderedCursor() const;
  kqauth::SSessionWithPerms* getSessionWithPerms() const;
  uint32_t getNotifierState() const noexcept { return notifierState; }

  static plat::IntParameter& authTimeout();
  static plat::IntParameter& idleTimeout();
  static plat::IntParameter& connTimeout();
  static plat::IntParameter& keepAliveInterval();
  static plat::IntParameter& keepAliveResponseTimeout();
  static plat::EnumParameter& serverPreferredEncoding();

  // Most boxes the requested area holds before it becomes their bounding
  // box.
  static constexpr int64_t kMaxRequestedBoxes = 64;

 private:
  bool granted(char letter) const;
  void notify(uint32_t state);
  // Catches what a call into this connection throws and closes it.
  template <typename F>
  void guarded(F f) {
    try {
      f();
    } catch (rfb::ConnClose& c) {
      close(c);
    } catch (plat::Exception& e) {
      // Inside the message pump the pump closes.
      if (handleError(e)) throw;
    }
  }
  // Destruction steps that need the server; the server is forgotten.
  void leaveServer();
  bool ownCursorRule() const;
  bool decideCursorPending();
  void prepareUpdateInfo();
  void writeUpdate();
  // 6.0: the update goes to the waiting video sender as one frame.
  void writeVideoFrame();
  void refreshColourMap(uint32_t first, uint32_t count);
  // A resize this viewer cannot follow closes it.
  void resizeOrClose();

  SServerRfb* server;
  plat::Timer idleTimer;
  plat::Timer connTimer;
  plat::Timer pointerActivityTimer;
  bool relativePointer = false;
  rfb::Point lastPointerPos;
  // The viewer's keys held down, each with the desktop symbol its press was
  // mapped to: the release goes to that symbol whatever `RemapKeys` says by
  // then.
  std::map<uint32_t, uint32_t> pressedKeys;
  uint32_t notifierState = 0;
  bool blacklistPending = false;
  bool started = false;
  bool viewAllowed = false;
  // The transport's shutdown has been asked for.
  bool transportGone = false;
  plat::String peerAddress;
  plat::String displayName;

  // Update side.
  rfb::SimpleUpdateTracker tracker;
  rfb::Region lostRegion;
  rfb::TransPixelBuffer translator;
  rfb::Region requested;
  rfb::UpdateInfo update;
  rfb::Rect lastFbRect;
  bool copyAllowed = true;
  bool cursorPending = false;
  // An update waits for the blocked output to drain (ioWritable).
  bool updateHeld = false;
  // Between ServerInit and the viewer's first SetEncodings or request: it
  // has not said yet whether it follows size changes, so a resize then is
  // decided when it does.
  bool encodingsAwaited = false;
  bool resizeDeferred = false;
  bool cursorChanged = false;
  // The first request and every full one are answered only once the
  // desktop has given its changes up to them (the server's sync id, 0 for
  // none).
  bool requestSeen = false;
  uint32_t syncAwaited = 0;
  rfb::Rect cursorRect;
  plat::Timer lostRegionTimer;
  // Reading goes on here once a turn's share of messages has been handled.
  plat::Timer readTimer;
  rtp::VideoSender* rtpSender = nullptr;
  // The cursor drawn over a video frame's pixels.
  plat::MBuf<unsigned char> overlayScratch;
};

}  // namespace svr
