// The one RFB server of a server core: accepts every viewer transport as an
// SConn, keeps the connections, starts the desktop for the first
// authenticated viewer and stops it after the last, hands what the desktop
// reports (framebuffer, updates, cursor, colour map, bell, clipboard) to the
// connections and routes the viewers' input through the filter chain to the
// desktop. Main thread only.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "kqcore/base/io/Blacklist.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/UnauthenticatedLimit.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/KeyStateModifier.h"
#include "kqcore/base/plat/LogBurst.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/base/rfb/InputFilter.h"
#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/PixelBufferComparer.h"
#include "kqcore/base/rfb/SolidPixelBuffer.h"
#include "kqcore/base/rfb/UpdateTracker.h"
#include "kqcore/libs/svr/ConnNotifier.h"
#include "kqcore/libs/svr/SDesktop.h"
#include "kqcore/libs/svr/SServer.h"

namespace plat {
class BoolParameter;
class IntParameter;
class LogSrc;
}  // namespace plat
namespace rfb {
class ConnClose;
class Extension;
class SSecTypeFactoryMgr;
class SCipherFactoryMgr;
}  // namespace rfb
namespace kqauth {
class SAuthFactoryMgr;
}
namespace aud {
class AudioSource;
}

namespace svr {

class KeyMapParameter;
class QueryConnHandler;
class SConn;
class SecPhaseHandler;
class SServerRfbCallback;

class SServerRfb : public SServer,
                   public io::IoAcceptor,
                   public plat::Timer::Callback,
                   public plat::KeyStateModifier::Callback,
                   public plat::ParameterChangedCallback {
 public:
  SServerRfb(const char* name, SDesktop* desktop, rfb::SSecTypeFactoryMgr* secTypeMgr,
             rfb::SCipherFactoryMgr* cipherMgr, kqauth::SAuthFactoryMgr* authMgr, bool enableV6);
  ~SServerRfb() override;
  SServerRfb(const SServerRfb&) = delete;
  SServerRfb& operator=(const SServerRfb&) = delete;

  // SServer
  void setPixelBuffer(rfb::PixelBuffer* pb) override;
  // As setPixelBuffer, and the server keeps the buffer until another one
  // replaces it (a stand-in that must not depend on its maker's lifetime).
  void adoptPixelBuffer(std::unique_ptr<rfb::PixelBuffer> pb);
  void setColourMapEntries(uint32_t first, uint32_t count) override;
  void serverCutText(uint32_t length, const char* text) override;
  void bell() override;
  bool clientsWantUpdates() override;
  void closeAllClients(const plat::Exception& e) override;
  void closeAllClients(const rfb::ConnClose& reason) override;
  void addUpdate(const rfb::UpdateInfo& update) override;
  void updatesSynced(uint32_t id) override;
  void setCursor(rfb::Cursor* cursor) override;
  void setCursorPos(const rfb::Point& pos) override;
  void setName(const char* name) override;
  void localInputDetected() override;
  void addClient(io::Io* io) override;
  void ioAccept(io::Io* io) override { addClient(io); }
  bool handleTimeout(plat::Timer* t) override;
  // Straight to the desktop, past the filters (the temporary Shift of
  // ISO_Left_Tab).
  void sendKey(uint32_t keysym, bool down);
  void keyEvent(uint32_t keysym, bool down) override { sendKey(keysym, down); }
  void parameterChanged(plat::ConfigParameter* p, int priority) override;

  void setExtension(rfb::Extension* ext, bool add);
  void closeOtherClients(const rfb::ConnClose& reason, SConn* keep);
  int countAuthenticatedClients() const;
  std::vector<SConn*> getAuthenticatedClients() const;
  SConn* findConnByIo(io::Io* io) const;
  void disconnectClients(const char* peerEndpoint, const char* localEndpoint,
                         const rfb::ConnClose& reason);
  void setAudioSource(aud::AudioSource* source);
  void setCallback(SServerRfbCallback* cb) noexcept { callback = cb; }

  // Called by the connections.
  void startDesktop();
  void removeClient(SConn* conn);
  // A connection from `peer` that has yet to authenticate: counted against
  // the bound of such connections, which closes the oldest ones past it.
  void unauthenticatedStarted(SConn* conn, const char* peer);
  // It authenticated or closed: no longer counted.
  void unauthenticatedEnded(SConn* conn) { unauthenticated.remove(conn); }
  // Compares the desktop's changes (CompareFB) and hands them to every
  // connection. Banded, an update without copies is compared only up to
  // its first band that changed: the caller sends that while the rest
  // follows through compareNextBand, and must see to it that
  // compareRemainingBands runs before it returns to the event loop.
  void prepareUpdate(bool banded);
  // Compares the next band for every connection; false when none is left.
  bool compareNextBand();
  bool bandsLeft() const { return comparer.bandsLeft(); }
  void compareRemainingBands();
  // The rows compared at a time: a band's pixels are still in the cache
  // when they are sent.
  static constexpr int kBandRows = 64;
  // Asks the desktop for every change made until now; the id to wait for
  // with desktopSynced, 0 when there is nothing to wait for. A desktop
  // that does not answer within kSyncTimeoutMs holds nobody up longer.
  uint32_t syncDesktop();
  bool desktopSynced(uint32_t id) const { return int32_t(syncDone - id) >= 0; }
  // The area of pending desktop changes that a full request adds.
  void addPendingChanged(const rfb::Region& changed);

  // Input from the connections, already accepted by them.
  void setInputFilter(rfb::InputFilter* filter, bool add);
  // The desktop symbol a viewer's key press stands for (`RemapKeys`).
  uint32_t mapKey(uint32_t keysym) const;
  // key is the desktop's symbol, as mapKey gave it for the press.
  void keyEvent(SConn* conn, uint32_t key, bool down);
  void pointerEvent(SConn* conn, const rfb::Point& pos, int buttonMask, bool relative);
  void clientCutText(SConn* conn, uint32_t length, const char* text);
  bool localInputHasPriority() const { return localInputTimer.isArmed(); }
  SConn* getInputConn() const noexcept { return inputConn; }
  SConn* getPointerOwner() const noexcept { return pointerOwner; }

  // Read by the connections.
  SDesktop* getDesktop() const noexcept { return desktop; }
  rfb::PixelBuffer* getPixelBuffer() const noexcept { return pb; }
  // The frame updates are read from: the comparer's copy with CompareFB.
  rfb::PixelBuffer* getUpdateSource();
  rfb::PixelBuffer* getBlankBuffer() const noexcept { return blankBuffer.get(); }
  const rfb::Cursor& getCursor() const { return *cursor; }
  const rfb::Point& getCursorPos() const noexcept { return cursorPos; }
  // The cursor rectangle in the framebuffer, and its pixels with the cursor
  // drawn over them.
  rfb::Rect renderedCursorRect() const;
  rfb::ManagedPixelBuffer& getRenderedCursor() { return renderedCursor; }
  io::Blacklist& getBlacklist() noexcept { return blacklist; }
  const char* getName() const noexcept { return name.c_str(); }
  const std::list<SConn*>& getClients() const noexcept { return clients; }
  aud::AudioSource* getAudioSource() const noexcept { return audioSource; }
  rfb::SSecTypeFactoryMgr* getSecTypeMgr() const noexcept { return secTypeMgr; }
  rfb::SCipherFactoryMgr* getCipherMgr() const noexcept { return cipherMgr; }
  kqauth::SAuthFactoryMgr* getAuthMgr() const noexcept { return authMgr; }
  SServerRfbCallback* getCallback() const noexcept { return callback; }
  const std::vector<rfb::Extension*>& getExtensions() const noexcept { return extensions; }
  bool isDesktopStarted() const noexcept { return desktopStarted; }

  static constexpr int kSyncTimeoutMs = 500;

  static plat::BoolParameter& compareFB();
  static plat::BoolParameter& alwaysShared();
  static plat::BoolParameter& neverShared();
  static plat::BoolParameter& disconnectClientsParam();
  static plat::BoolParameter& acceptPointerEvents();
  static plat::BoolParameter& acceptKeyEvents();
  static plat::BoolParameter& acceptCutText();
  static plat::BoolParameter& sendCutText();
  static plat::IntParameter& localInputPriorityTime();

  std::set<ConnNotifier::Callback*> connNotifiers;
  QueryConnHandler* queryConnHandler = nullptr;
  SecPhaseHandler* secPhaseHandler = nullptr;
  uint32_t connectionsAccepted = 0;
  uint32_t connectionAttempts = 0;
  uint32_t successfulConnections = 0;

 private:
  // Runs f on every connection; a failure closes that connection only.
  template <typename F>
  void forEachConn(F f);
  // Releases the pointer owner's buttons at the desktop.
  void releasePointerOwner();
  void releaseAllKeys();
  bool anyConnNeedsRenderedCursor() const;
  void renderCursor(const rfb::Region& damage);
  // Adds compared changes to the tracker of every connection that may see them.
  void addCompared(const rfb::UpdateInfo& ui);

  io::Blacklist blacklist;
  io::UnauthenticatedLimit unauthenticated;
  // Connections closed by that bound since one came in without closing
  // another.
  plat::LogBurst unauthenticatedClosed;
  plat::LogSrc& log;
  SDesktop* desktop;
  SServerRfbCallback* callback = nullptr;
  std::unique_ptr<rfb::SolidPixelBuffer> blankBuffer;
  rfb::PixelBuffer* pb = nullptr;
  std::unique_ptr<rfb::PixelBuffer> ownedPb;
  plat::String name;
  std::list<SConn*> clients;
  rfb::SimpleUpdateTracker updates;
  rfb::PixelBufferComparer comparer;
  rfb::CursorWithMask defaultCursor;
  std::unique_ptr<rfb::Cursor> cursor;
  rfb::Point cursorPos;
  rfb::ManagedPixelBuffer renderedCursor;
  rfb::SSecTypeFactoryMgr* secTypeMgr;
  rfb::SCipherFactoryMgr* cipherMgr;
  kqauth::SAuthFactoryMgr* authMgr;
  aud::AudioSource* audioSource = nullptr;
  std::vector<rfb::Extension*> extensions;
  plat::Timer cursorPosTimer;
  // The last sync asked of the desktop, and the last one answered or given
  // up on.
  uint32_t syncSent = 0;
  uint32_t syncDone = 0;
  plat::Timer syncTimer;
  bool desktopStarted = false;
  bool cursorRendered = false;

  // Input side.
  SConn* pointerOwner = nullptr;
  SConn* inputConn = nullptr;
  rfb::InputFilter2Handler desktopHandler;
  rfb::InputFilter filterHead;
  KeyMapParameter* keyMapper;
  plat::Timer localInputTimer;
};

}  // namespace svr
