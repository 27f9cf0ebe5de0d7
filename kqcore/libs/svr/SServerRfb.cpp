/*
 * Joins one desktop to its viewer connections. Desktop changes gather in a shared tracker;
 * prepareUpdate() narrows them by comparison with a kept copy of the framebuffer and passes them
 * to the tracker of each connection that may view. Input runs the other way, through a chain of
 * filters that ends at the desktop. startDesktop() starts the desktop, and removeClient() stops it
 * when the last authenticated connection has gone. Calls that reach every connection go through
 * forEachConn(), because a connection may close and vanish during such a call.
 */
#include "kqcore/libs/svr/SServerRfb.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/rfb/Extension.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rtpenc/AudioCodecMgr.h"
#include "kqcore/libs/svr/KeyMapParameter.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SEncoderConfigExtension.h"
#include "kqcore/libs/svr/SEncodingListExt.h"
#include "kqcore/libs/svr/SRelPtrExt.h"
#include "kqcore/libs/svr/SServerRfbCallback.h"
#include "kqcore/libs/svr/SvrMessages.h"
#include "kqcore/libs/svr/UserAgentExt.h"

namespace svr {

namespace {

plat::LogSrc vlog("SServerRfb");
plat::LogSrc connLog("Connections");
[[maybe_unused]] int translations = registerTranslations();

constexpr uint32_t kIsoLeftTab = 0xFE20;
constexpr uint32_t kTab = 0xFF09;
constexpr uint32_t kShiftL = 0xFFE1;
constexpr uint32_t kShiftR = 0xFFE2;

// The framebuffer area the protocol can name.
rfb::Rect clamped16(const rfb::Rect& r) {
  return r.intersect(rfb::Rect(-32768, -32768, 32767, 32767));
}

}  // namespace

// Each parameter is a static inside its function, built on first use, so it is ready even when
// another source file asks for it during start-up.
plat::BoolParameter& SServerRfb::compareFB() {
  static plat::BoolParameter p("CompareFB", plat::LocDesc("svr_param_comparefb"), true);
  return p;
}
plat::BoolParameter& SServerRfb::alwaysShared() {
  static plat::BoolParameter p("AlwaysShared", plat::LocDesc("svr_param_sconn_alwaysshared"),
                               false);
  return p;
}
plat::BoolParameter& SServerRfb::neverShared() {
  static plat::BoolParameter p("NeverShared", plat::LocDesc("svr_param_sconn_nevershared"), false);
  return p;
}
plat::BoolParameter& SServerRfb::disconnectClientsParam() {
  static plat::BoolParameter p("DisconnectClients",
                               plat::LocDesc("svr_param_sconn_disconnectclients"), true);
  return p;
}
plat::BoolParameter& SServerRfb::acceptPointerEvents() {
  static plat::BoolParameter p("AcceptPointerEvents",
                               plat::LocDesc("svr_param_accept_pointerevents"), true);
  return p;
}
plat::BoolParameter& SServerRfb::acceptKeyEvents() {
  static plat::BoolParameter p("AcceptKeyEvents", plat::LocDesc("svr_param_accept_keyevents"),
                               true);
  return p;
}
plat::BoolParameter& SServerRfb::acceptCutText() {
  static plat::BoolParameter p("AcceptCutText", plat::LocDesc("svr_param_accept_cuttext"), true);
  return p;
}
plat::BoolParameter& SServerRfb::sendCutText() {
  static plat::BoolParameter p("SendCutText", plat::LocDesc("svr_param_send_cuttext"), true);
  return p;
}
plat::IntParameter& SServerRfb::localInputPriorityTime() {
  static plat::IntParameter p("LocalInputPriorityTime",
                              "Time in milliseconds after local mouse input before allowing "
                              "connected users to control the host computer.",
                              0, true, nullptr, 0, 2147483647);
  return p;
}

namespace {
// Declared at start-up so that configuration files find them.
[[maybe_unused]] const bool paramsDeclared =
    (SServerRfb::compareFB(), SServerRfb::alwaysShared(), SServerRfb::neverShared(),
     SServerRfb::disconnectClientsParam(), SServerRfb::acceptPointerEvents(),
     SServerRfb::acceptKeyEvents(), SServerRfb::acceptCutText(), SServerRfb::sendCutText(),
     SServerRfb::localInputPriorityTime(), true);
}  // namespace

SServerRfb::SServerRfb(const char* name_, SDesktop* desktop_, rfb::SSecTypeFactoryMgr* secTypeMgr_,
                       rfb::SCipherFactoryMgr* cipherMgr_, kqauth::SAuthFactoryMgr* authMgr_,
                       bool enableV6)
    : blacklist(connLog),
      log(connLog),
      desktop(desktop_),
      name(name_),
      defaultCursor(rfb::PixelFormat(), nullptr, rfb::Rect()),
      cursor(defaultCursor.clone()),
      renderedCursor(rfb::PixelFormat(), rfb::Rect()),
      secTypeMgr(secTypeMgr_),
      cipherMgr(cipherMgr_),
      authMgr(authMgr_),
      cursorPosTimer(this),
      syncTimer(this),
      keyMapper(&KeyMapParameter::instance()),
      localInputTimer(this) {
  // The chain starts as head, then desktop handler; setInputFilter() puts filters between the two.
  desktopHandler.handler = desktop;
  filterHead.next = &desktopHandler;
  vlog.debug("creating server %s", name.c_str());
  rfb::registerSProtoFactories(enableV6);
  rfb::registerAllEncoders();
  rtp::registerAudioEncoders();
  setExtension(&rfbext::SRelPtrExt::instance(), true);
  setExtension(&rfb::UserAgentExt::serverInstance(), true);
  setExtension(&rfbext::SEncoderConfigExtension::instance(), true);
  setExtension(&rfbext::SEncodingListExt::instance(), true);
  acceptPointerEvents().addCallback(this);
  acceptKeyEvents().addCallback(this);
}

SServerRfb::~SServerRfb() {
  vlog.debug("shutting down server %s", name.c_str());
  // Unhooked before anything is torn down, so a parameter change can no longer call into this
  // object.
  acceptPointerEvents().removeCallback(this);
  acceptKeyEvents().removeCallback(this);
  closeAllClients(rfb::ConnClose(svrMessageText("svr_server_exit"), "ServerShutdown",
                                 rfb::ConnClose::kSession));
  // Connections whose transport is still flushing their close end with it;
  // they forget the server now.
  std::vector<SConn*> left(clients.begin(), clients.end());
  // Runs over a copy, so `clients` may change meanwhile. A true result from serverGone() leaves
  // the deletion to this loop.
  for (SConn* c : left) {
    if (c->serverGone()) delete c;
  }
  cursorPosTimer.stop();
  syncTimer.stop();
  localInputTimer.stop();
  comparer.setSource(nullptr);
}

template <typename F>
void SServerRfb::forEachConn(F f) {
  // Works on a copy of the list and checks before each call that the connection is still a client.
  // If the call for A removes B from A, B, C, then B is skipped and C still gets its call; a
  // connection added meanwhile is not visited. An exception is charged to the connection that
  // raised it and does not stop the others.
  std::vector<SConn*> list(clients.begin(), clients.end());
  for (SConn* c : list) {
    if (std::find(clients.begin(), clients.end(), c) == clients.end()) continue;
    try {
      f(c);
    } catch (plat::Exception& e) {
      c->handleError(e);
    }
  }
}

void SServerRfb::addClient(io::Io* t) {
  connectionsAccepted++;
  SConn* c = new SConn(this);
  c->ioAccept(t);
  clients.push_back(c);
  // A transferred connection is only accepted and listed here; it is not started.
  if (!t->hasFlag("connTransfer")) c->start();
}

void SServerRfb::setExtension(rfb::Extension* ext, bool add) {
  auto it = std::find(extensions.begin(), extensions.end(), ext);
  // Nothing to do when the list is already in the wanted state, so an extension is never listed
  // twice and connections are told only of real changes.
  if (add == (it != extensions.end())) return;
  if (add)
    extensions.push_back(ext);
  else
    extensions.erase(it);
  forEachConn([&](SConn* c) { c->setExtension(ext, add); });
}

void SServerRfb::closeAllClients(const plat::Exception& e) {
  closeAllClients(rfb::ConnClose(e.str(), e.type(), 7));
}

void SServerRfb::closeAllClients(const rfb::ConnClose& reason) {
  closeOtherClients(reason, nullptr);
}

void SServerRfb::closeOtherClients(const rfb::ConnClose& reason, SConn* keep) {
  forEachConn([&](SConn* c) {
    if (c != keep) c->close(reason);
  });
}

int SServerRfb::countAuthenticatedClients() const {
  return int(std::count_if(clients.begin(), clients.end(),
                           [](SConn* c) { return c->isAuthenticatedState(); }));
}

std::vector<SConn*> SServerRfb::getAuthenticatedClients() const {
  std::vector<SConn*> out;
  for (SConn* c : clients)
    if (c->isAuthenticatedState()) out.push_back(c);
  return out;
}

SConn* SServerRfb::findConnByIo(io::Io* t) const {
  for (SConn* c : clients)
    if (c->getIo() == t) return c;
  return nullptr;
}

void SServerRfb::disconnectClients(const char* peerEndpoint, const char* localEndpoint,
                                   const rfb::ConnClose& reason) {
  const char* peer = peerEndpoint ? peerEndpoint : "";
  try {
    // If either endpoint is missing or empty, every connection is closed, not none.
    if (!peerEndpoint || !*peerEndpoint || !localEndpoint || !*localEndpoint) {
      vlog.info("disconnecting from all clients");
      closeAllClients(reason);
      vlog.info("disconnecting from all clients succeeded");
      return;
    }
    for (SConn* c : clients) {
      io::Io* t = c->getIo();
      if (t && strcmp(t->peerEndpoint(), peerEndpoint) == 0 &&
          strcmp(t->myEndpoint(), localEndpoint) == 0) {
        vlog.info("disconnecting from '%s'", peer);
        c->close(reason);
        vlog.info("disconnecting from '%s' succeeded", peer);
        // Has to return straight after close(), which may change `clients` and leave the loop's
        // iterator invalid.
        return;
      }
    }
    vlog.debug("Cannot disconnect. Client with endpoints '%s' and '%s' not found", peerEndpoint,
               localEndpoint);
  } catch (plat::Exception& e) {
    vlog.error("disconnecting from '%s' failed: %s", peer, e.str());
  }
}

void SServerRfb::setAudioSource(aud::AudioSource* source) {
  if (source == audioSource) return;
  audioSource = source;
  forEachConn([](SConn* c) { c->mediaChanged(); });
}

void SServerRfb::startDesktop() {
  // Calling this again while the desktop runs does nothing. The flag is set only after start()
  // returns, so a start that throws can be tried again.
  if (desktopStarted) return;
  vlog.debug("starting desktop");
  desktop->start(this);
  desktopStarted = true;
  // The desktop must have supplied its framebuffer through setPixelBuffer() by the time start()
  // returns.
  PLAT_ASSERT(pb);
  if (comparer.getSource() != pb) comparer.setSource(pb);
}

void SServerRfb::unauthenticatedStarted(SConn* conn, const char* peer) {
  // admit() names the connections to close to stay within the limit; an empty list means there is
  // room. The first admission with room after a run of closings logs how many there were.
  io::UnauthenticatedLimit::Admission a = unauthenticated.admit(conn, peer);
  if (a.close.empty()) {
    if (uint64_t n = unauthenticatedClosed.end())
      connLog.info("room again for connections that have yet to authenticate, after closing %llu",
                   static_cast<unsigned long long>(n));
    return;
  }
  if (unauthenticatedClosed.add(a.close.size()))
    connLog.status(
        "too many connections have yet to authenticate (%s): closing the oldest until there is "
        "room",
        a.limit.c_str());
  for (const void* p : a.close) {
    // Only connections of this server are counted, and each stops counting
    // before it goes.
    SConn* c = static_cast<SConn*>(const_cast<void*>(p));
    // Caught for each connection, so a failure to close one does not keep the others open.
    try {
      c->close(rfb::ConnClose(svrMessageText("svr_sconn_close_unauthenticated_limit"),
                              "TooManyUnauthenticated", rfb::ConnClose::kRefused));
    } catch (plat::Exception& e) {
      c->handleError(e);
    }
  }
}

void SServerRfb::removeClient(SConn* conn) {
  unauthenticated.remove(conn);
  // Must happen while the connection still exists and the desktop still runs: the release is sent
  // to the desktop at this connection's last pointer position.
  if (conn == pointerOwner) releasePointerOwner();
  clients.remove(conn);
  if (inputConn == conn) inputConn = nullptr;
  // Counted after the removal above, so the departing connection does not keep the desktop
  // running.
  if (desktopStarted && countAuthenticatedClients() == 0) {
    vlog.debug("no authenticated clients - stopping desktop");
    // Cleared before stop(), since setPixelBuffer() accepts null only while the desktop does not
    // count as started.
    desktopStarted = false;
    desktop->stop();
    comparer.setSource(nullptr);
    updates = rfb::SimpleUpdateTracker();
  }
}

void SServerRfb::adoptPixelBuffer(std::unique_ptr<rfb::PixelBuffer> newPb) {
  rfb::PixelBuffer* p = newPb.get();
  // The old buffer lives until this function returns, by which time the comparer and the
  // connections have moved to the new one. ownedPb is replaced first, so setPixelBuffer() does not
  // release the buffer it is given.
  std::unique_ptr<rfb::PixelBuffer> old = std::move(ownedPb);
  ownedPb = std::move(newPb);
  setPixelBuffer(p);
}

void SServerRfb::setPixelBuffer(rfb::PixelBuffer* newPb) {
  PLAT_ASSERT(newPb || !desktopStarted);
  // An adopted buffer goes once the connections have moved to the new one.
  std::unique_ptr<rfb::PixelBuffer> released;
  if (ownedPb && newPb != ownedPb.get()) released = std::move(ownedPb);
  pb = newPb;
  // Same format, size and colour map as the real framebuffer, filled with pixel value 0.
  blankBuffer.reset();
  if (pb)
    blankBuffer.reset(new rfb::SolidPixelBuffer(pb->getPF(), pb->getRect(), pb->getColourMap(), 0));
  comparer.setSource(pb);
  cursorRendered = false;
  if (!pb) return;
  // Changes gathered so far describe the old buffer, so they are dropped and the whole new one
  // counts as changed.
  updates = rfb::SimpleUpdateTracker();
  updates.addChanged(clamped16(pb->getRect()));
  renderedCursor.setPF(pb->getPF());
  renderedCursor.setColourMap(pb->getColourMap());
  // Two passes: all connections, and then the callback, learn of the new buffer before any
  // connection tries to send from it.
  forEachConn([](SConn* c) { c->pixelBufferChanged(); });
  if (callback) callback->pixelBufferChanged(this);
  forEachConn([](SConn* c) { c->tryUpdate(); });
}

void SServerRfb::setColourMapEntries(uint32_t first, uint32_t count) {
  forEachConn([&](SConn* c) { c->setColourMapEntries(first, count); });
}

void SServerRfb::serverCutText(uint32_t length, const char* text) {
  forEachConn([&](SConn* c) { c->serverCutText(length, text); });
}

void SServerRfb::bell() {
  forEachConn([](SConn* c) { c->bell(); });
}

bool SServerRfb::clientsWantUpdates() {
  return std::any_of(clients.begin(), clients.end(), [](SConn* c) { return c->wantsUpdates(); });
}

// Only records the change and wakes the connections; the comparison waits for prepareUpdate().
void SServerRfb::addUpdate(const rfb::UpdateInfo& u) {
  if (!u.changed.isEmpty()) updates.addChanged(u.changed);
  if (!u.copied.isEmpty()) updates.addCopied(u.copied, u.copyDelta);
  forEachConn([](SConn* c) { c->tryUpdate(); });
}

// Asks the desktop to report when all changes so far have been added. The result is the number to
// wait for, or 0 when the desktop is stopped or declines, in which case syncSent does not move.
// After 0xFFFFFFFF the next number is 1.
uint32_t SServerRfb::syncDesktop() {
  uint32_t id = syncSent + 1;
  // 0 means no sync.
  if (id == 0) id = 1;
  if (!desktopStarted || !desktop->syncUpdates(id)) return 0;
  syncSent = id;
  // An armed timer is left alone, so a stream of new requests cannot keep postponing the timeout
  // of the oldest one.
  if (!syncTimer.isArmed()) syncTimer.start(kSyncTimeoutMs);
  return id;
}

// The signed difference keeps the order right across the wrap: with syncSent 5, id 7 gives -2 and
// is ignored, while with syncSent 2, id 0xFFFFFFFF gives 3 and counts as earlier. While later
// requests are still open, the timer starts afresh for them.
void SServerRfb::updatesSynced(uint32_t id) {
  // Only an answer to a sync that was asked counts.
  if (int32_t(syncSent - id) < 0 || desktopSynced(id)) return;
  syncDone = id;
  if (syncDone == syncSent)
    syncTimer.stop();
  else
    syncTimer.start(kSyncTimeoutMs);
  forEachConn([](SConn* c) { c->tryUpdate(); });
}

void SServerRfb::addPendingChanged(const rfb::Region& changed) {
  if (!changed.isEmpty()) updates.addChanged(changed);
}

// With comparison on, updates are read from the comparer's kept copy, so the pixels sent match
// those that were compared even if the desktop has drawn since.
rfb::PixelBuffer* SServerRfb::getUpdateSource() {
  if (compareFB() && comparer.getSource())
    return const_cast<rfb::ManagedPixelBuffer*>(&comparer.getKeptCopy());
  return pb;
}

void SServerRfb::prepareUpdate(bool banded) {
  if (!pb) return;
  // Bands left from the previous round are finished first, so their changes reach the connections
  // before a new comparison begins.
  compareRemainingBands();
  rfb::UpdateInfo ui;
  updates.flushPendingCopy();
  updates.getUpdateInfo(ui, rfb::Region(pb->getRect()));
  // The shared tracker is emptied here, as the connections' own trackers hold the changes from now
  // on.
  updates = rfb::SimpleUpdateTracker();
  rfb::Region damage = ui.changed.united(ui.copied);
  if (!damage.isEmpty()) {
    if (compareFB()) {
      if (comparer.getSource() != pb) comparer.setSource(pb);
      // Only a round without copies can be done in bands. The bands not reached here are left to
      // compareNextBand().
      if (banded && ui.copied.isEmpty() && comparer.startBands(ui.changed)) {
        // Up to the first band that changed: an update that would turn out
        // empty is not begun.
        ui.changed.clear();
        while (ui.changed.isEmpty() && comparer.nextBand(kBandRows, ui.changed)) {
        }
      } else {
        comparer.compare(ui);
      }
      // Taken again because the comparison may have removed areas that did not really change.
      damage = ui.changed.united(ui.copied);
    }
    addCompared(ui);
  }
  renderCursor(damage);
}

// Connections without permission to view are passed over, so nothing gathers in their trackers.
void SServerRfb::addCompared(const rfb::UpdateInfo& ui) {
  for (SConn* c : clients) {
    if (!c->viewPermitted()) continue;
    if (!ui.changed.isEmpty()) c->getTracker().addChanged(ui.changed);
    if (!ui.copied.isEmpty()) c->getTracker().addCopied(ui.copied, ui.copyDelta);
  }
}

// True means that a band was compared, even if nothing in it had changed; false means none is
// left, which ends the loop in compareRemainingBands().
bool SServerRfb::compareNextBand() {
  if (!pb || !comparer.bandsLeft()) return false;
  rfb::UpdateInfo ui;
  comparer.nextBand(kBandRows, ui.changed);
  if (!ui.changed.isEmpty()) addCompared(ui);
  // The rendered cursor is read from the kept copy, which has just changed.
  renderCursor(ui.changed);
  return true;
}

void SServerRfb::compareRemainingBands() {
  while (compareNextBand()) {
  }
}

// The part of the cursor that lies on the framebuffer. A 16-pixel-wide cursor whose left edge is
// at 1910 keeps 10 columns on a buffer that ends at 1920; one wholly outside gives an empty
// rectangle.
rfb::Rect SServerRfb::renderedCursorRect() const {
  if (!pb) return rfb::Rect();
  return cursor->getRect().translate(cursorPos).intersect(pb->getRect());
}

bool SServerRfb::anyConnNeedsRenderedCursor() const {
  return std::any_of(clients.begin(), clients.end(),
                     [](SConn* c) { return c->needsRenderedCursor(); });
}

void SServerRfb::renderCursor(const rfb::Region& damage) {
  if (!pb || !anyConnNeedsRenderedCursor()) return;
  rfb::Rect r = renderedCursorRect();
  // The picture made earlier still holds if neither the cursor nor the pixels beneath it changed;
  // moving or replacing the cursor clears cursorRendered.
  if (cursorRendered && damage.intersected(rfb::Region(r)).isEmpty()) return;
  renderedCursor.setPF(pb->getPF());
  // The buffer covers just the cursor's rectangle: the framebuffer pixels are copied in first, and
  // the cursor is drawn over them.
  renderedCursor.resize(r.br.subtract(r.tl));
  renderedCursor.moveTo(r.tl);
  if (!r.isEmpty()) {
    rfb::PixelBuffer* src = getUpdateSource();
    int stride = 0;
    const uint8_t* pixels = src->getPixels(r, &stride);
    renderedCursor.imageRect(r, pixels, stride);
    cursor->draw(renderedCursor, cursorPos);
  }
  cursorRendered = true;
}

void SServerRfb::setCursor(rfb::Cursor* c) {
  std::unique_ptr<rfb::Cursor> copy = c ? c->clone() : defaultCursor.clone();
  // An equal shape ends here, so a desktop that sets the same cursor repeatedly causes no work for
  // the connections.
  if (copy->equals(*cursor)) return;
  cursor = std::move(copy);
  cursorRendered = false;
  forEachConn([](SConn* conn) {
    conn->markCursorPos();
    conn->cursorShapeChanged();
  });
}

void SServerRfb::setCursorPos(const rfb::Point& pos) {
  if (pos == cursorPos) return;
  cursorPos = pos;
  cursorRendered = false;
  forEachConn([](SConn* c) { c->markCursorPos(); });
  // The update attempt is left to handleTimeout() instead of being made here, so that several
  // moves in quick succession can share one.
  cursorPosTimer.start(0);
}

void SServerRfb::setName(const char* newName) {
  if (strcmp(newName ? newName : "", name.c_str()) == 0) return;
  name = plat::String(newName ? newName : "");
  forEachConn([&](SConn* c) { c->setDesktopName(name.c_str()); });
}

bool SServerRfb::handleTimeout(plat::Timer* t) {
  if (t == &cursorPosTimer) {
    forEachConn([](SConn* c) { c->tryUpdate(); });
  } else if (t == &syncTimer) {
    vlog.info("The desktop did not answer within %d ms: updating from what it gave",
              kSyncTimeoutMs);
    // Counts every open request as answered, so waiting connections go on; an answer that still
    // comes later is ignored by updatesSynced().
    syncDone = syncSent;
    forEachConn([](SConn* c) { c->tryUpdate(); });
  } else if (t == &localInputTimer) {
    vlog.debug("local input stopped");
  }
  return false;
}

// Input side.

void SServerRfb::setInputFilter(rfb::InputFilter* filter, bool add) {
  // Stops at the node before `filter`, or else at the last one before the desktop handler. A new
  // filter therefore goes in last: head, A, desktop becomes head, A, B, desktop. Adding a listed
  // filter or removing an unlisted one changes nothing.
  rfb::InputFilter* prev = &filterHead;
  while (prev->next && prev->next != filter && prev->next != &desktopHandler) prev = prev->next;
  if (add) {
    if (prev->next == filter) return;
    filter->next = prev->next;
    prev->next = filter;
  } else if (prev->next == filter) {
    prev->next = filter->next;
    filter->next = nullptr;
  }
}

namespace {
// Sets the input connection for one call down the chain.
class InputConnScope {
 public:
  InputConnScope(SConn*& slot, SConn* conn) : slot_(slot), saved_(slot) { slot_ = conn; }
  // Puts back the earlier value, not null, so nested calls work, and does so on an exception too.
  ~InputConnScope() { slot_ = saved_; }
  InputConnScope(const InputConnScope&) = delete;
  InputConnScope& operator=(const InputConnScope&) = delete;

 private:
  SConn*& slot_;
  SConn* saved_;
};
}  // namespace

uint32_t SServerRfb::mapKey(uint32_t keysym) const {
  return keyMapper->map(keysym);
}

void SServerRfb::keyEvent(SConn* conn, uint32_t key, bool down) {
  if (localInputHasPriority()) return;
  std::optional<plat::KeyStateModifier> shift;
  // The desktop is given Shift and Tab in place of this keysym. If no connection holds a Shift
  // key, one is set through a modifier object that lives until this function returns and so spans
  // the key event.
  if (key == kIsoLeftTab) {
    key = kTab;
    bool shiftHeld = std::any_of(clients.begin(), clients.end(), [](SConn* c) {
      return c->hasPressed(kShiftL) || c->hasPressed(kShiftR);
    });
    if (!shiftHeld) {
      shift.emplace(this);
      shift->setKeyState(kShiftL, true);
    }
  }
  InputConnScope scope(inputConn, conn);
  filterHead.keyEvent(key, down);
}

void SServerRfb::pointerEvent(SConn* conn, const rfb::Point& pos, int buttonMask, bool relative) {
  if (localInputHasPriority()) return;
  // The connection that holds a button owns the pointer. After A sends mask 1, events from B are
  // dropped until A sends mask 0, which frees the pointer.
  if (pointerOwner && pointerOwner != conn) return;
  pointerOwner = buttonMask ? conn : nullptr;
  InputConnScope scope(inputConn, conn);
  filterHead.pointerEvent(pos, buttonMask, relative);
}

void SServerRfb::clientCutText(SConn* conn, uint32_t length, const char* text) {
  InputConnScope scope(inputConn, conn);
  filterHead.clientCutText(length, text);
}

// Goes straight to the desktop, past the filters and the local input check.
void SServerRfb::sendKey(uint32_t keysym, bool down) {
  desktop->keyEvent(keysym, down);
}

void SServerRfb::releasePointerOwner() {
  SConn* owner = pointerOwner;
  if (!owner) return;
  // Cleared before the desktop is called, so a nested call finds no owner and the release is sent
  // once. It uses the owner's last position, or zero motion in relative mode, so the pointer does
  // not jump.
  pointerOwner = nullptr;
  bool rel = owner->isRelativePointer();
  desktop->pointerEvent(rel ? rfb::Point(0, 0) : owner->getLastPointerPos(), 0, rel);
}

void SServerRfb::releaseAllKeys() {
  forEachConn([](SConn* c) { c->releasePressedKeys(); });
}

void SServerRfb::localInputDetected() {
  int ms = localInputPriorityTime();
  if (ms == 0) return;
  // Keys and buttons held by viewers are let go now, because their own release events will be
  // dropped while local input has priority and would leave them down.
  releaseAllKeys();
  releasePointerOwner();
  if (!localInputTimer.isArmed()) vlog.debug("local input");
  // Each further local input starts the interval again: with 3000 ms, inputs at 0 and 2000 keep
  // viewers out until 5000.
  localInputTimer.start(ms);
}

void SServerRfb::parameterChanged(plat::ConfigParameter* p, int) {
  // Only switching a parameter off needs action: whatever is held at that moment is released.
  if (p == &acceptPointerEvents() && !acceptPointerEvents()) releasePointerOwner();
  if (p == &acceptKeyEvents() && !acceptKeyEvents()) releaseAllKeys();
}

}  // namespace svr
