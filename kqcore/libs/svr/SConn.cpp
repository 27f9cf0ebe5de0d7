/*
 * Carries one viewer's connection from the accepted transport to its deletion. ioAccept attaches
 * the transport, start applies the blacklist and begins or resumes the handshake, and ioReadable
 * then pumps messages whose handlers take the viewer through version, approval and initialisation
 * to normal input. The server pointer is the shared thread: leaveServer undoes what the server
 * knows of this viewer and then clears it, so handlers that can run late test it first. Ending
 * takes two steps: close stops the timers and asks the transport to shut down, and the object is
 * deleted once ioShutdown reports back.
 */
#include "kqcore/libs/svr/SConn.h"

#include <algorithm>
#include <climits>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rfb/ServerInUse.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/rfb/Extension.h"
#include "kqcore/libs/svr/QueryConnHandler.h"
#include "kqcore/libs/svr/SAnalytics.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "kqcore/libs/svr/SServerRfbCallback.h"
#include "kqcore/libs/svr/SecPhaseHandler.h"
#include "kqcore/libs/svr/SvrMessages.h"

namespace svr {

namespace {

plat::LogSrc vlog("SConn");
plat::LogSrc connLog("Connections");
// Variables in one file are initialised from top to bottom, so the texts are registered before
// paramsDeclared below makes the parameters that refer to them by key.
[[maybe_unused]] int translations = registerTranslations();

// The first number of seconds whose milliseconds no longer fit an int: 2147483 * 1000 is below
// INT_MAX (2147483647), 2147484 * 1000 is above it. From here on armSeconds uses INT_MAX, about
// 24.8 days.
constexpr int kMaxTimeoutSeconds = 2147484;

// Arms `t` for s seconds; 0 stops it.
void armSeconds(plat::Timer& t, int s) {
  if (s <= 0) {
    t.stop();
    return;
  }
  t.start(s >= kMaxTimeoutSeconds ? INT_MAX : s * 1000);
}

// A non-null key selects a localised description, otherwise the plain text is used. The parameter
// is never freed: callers keep a static reference, which stays valid even while other statics are
// being destroyed.
plat::IntParameter& secondsParam(const char* name, const char* key, const char* text, int def,
                                 bool advanced) {
  if (key)
    return *new plat::IntParameter(name, plat::LocDesc(key), def, advanced, nullptr, 0, INT_MAX);
  return *new plat::IntParameter(name, text, def, advanced, nullptr, 0, INT_MAX);
}

// Only a name: hands a transport's user name to a session that has none.
class NamedSession : public kqauth::SSession {
 public:
  explicit NamedSession(const char* name) { user = plat::String(name); }
  bool isAuthorised() const override { return false; }
};

}  // namespace

plat::IntParameter& SConn::authTimeout() {
  static plat::IntParameter& p =
      secondsParam("AuthTimeout", "svr_param_sconn_authtimeout", nullptr, 900, false);
  return p;
}
plat::IntParameter& SConn::idleTimeout() {
  static plat::IntParameter& p =
      secondsParam("IdleTimeout", "svr_param_sconn_idletimeout", nullptr, 3600, false);
  return p;
}
plat::IntParameter& SConn::connTimeout() {
  static plat::IntParameter& p =
      secondsParam("ConnTimeout", "svr_param_sconn_conntimeout", nullptr, 0, false);
  return p;
}
plat::IntParameter& SConn::keepAliveInterval() {
  static plat::IntParameter& p = secondsParam(
      "KeepAliveInterval", nullptr,
      "The number of seconds between \"keep alive\" messages sent to maintain a connection, or 0 "
      "to not send these messages.",
      60, true);
  return p;
}
plat::IntParameter& SConn::keepAliveResponseTimeout() {
  static plat::IntParameter& p = secondsParam(
      "KeepAliveResponseTimeout", nullptr,
      "The number of seconds to wait for a response to a \"keep alive\" message, or 0 to wait "
      "for the standard transport-level timeout.",
      60, true);
  return p;
}

namespace {
// Calling the accessors during static initialisation creates their function-local parameters, so
// that they exist before the first viewer connects.
[[maybe_unused]] const bool paramsDeclared =
    (SConn::authTimeout(), SConn::idleTimeout(), SConn::connTimeout(), SConn::keepAliveInterval(),
     SConn::keepAliveResponseTimeout(), SConn::serverPreferredEncoding(), true);
}  // namespace

SConn::SConn(SServerRfb* s)
    : server(s),
      idleTimer(this),
      connTimer(this),
      pointerActivityTimer(this),
      lostRegionTimer(this),
      readTimer(this) {
  setCallback(this);
  keepAliveInterval().addCallback(this);
  keepAliveResponseTimeout().addCallback(this);
  // The callbacks report later changes, so the present values have to be read once here.
  parameterChanged(nullptr, 0);
  restartIdleTimer();
}

SConn::~SConn() {
  // The media senders use this connection as their source: they go first.
  if (getSProto()) getSProto()->aboutToClose();
  if (server) leaveServer();
  if (io && !transportGone) {
    // Set before the call, so that nothing the shutdown triggers asks for it a second time.
    transportGone = true;
    io->shutdown(true, false);
  }
  io = nullptr;
  // The parameters outlive the connection and would otherwise call into a destroyed object at
  // their next change.
  keepAliveInterval().removeCallback(this);
  keepAliveResponseTimeout().removeCallback(this);
}

// Needs a non-null server and runs once, since it clears the pointer. The order matters: the steps
// that report to the server or its helpers come first, while the pointer still works.
void SConn::leaveServer() {
  if (blacklistPending) {
    blacklistPending = false;
    server->getBlacklist().connectionClosed(peerAddress.c_str());
  }
  if (getState() != kClosed) {
    connLog.status("removed from server: %s", displayName.c_str());
    // The base version is called on purpose: the transport is either shut down already or left to
    // the destructor, so this class's close is not wanted here.
    SConnection::close(rfb::ConnClose("Unknown", "Unknown", 0));
  }
  releasePressedKeys();
  try {
    for (ConnNotifier::Callback* cb : server->connNotifiers) cb->closed(this, notifierState);
  } catch (plat::Exception& e) {
    // A notifier's exception ends the round of notifications but must not stop the rest of the
    // clean-up, which also runs from the destructor.
    vlog.error("%s", e.str());
  }
  // An answer arriving later would otherwise be delivered to a connection that is gone.
  if (server->queryConnHandler) server->queryConnHandler->cancelQuery(this);
  removeAllExtensions();
  SServerRfb* s = server;
  // Cleared before removeClient, so that whatever it calls back finds no server and cannot leave
  // again.
  server = nullptr;
  s->removeClient(this);
}

// With the shutdown already under way ioShutdown will delete this object later, so it just leaves
// the server now. Otherwise the caller deletes it and the destructor does the leaving.
bool SConn::serverGone() {
  if (!transportGone) return true;
  leaveServer();
  return false;
}

void SConn::ioAccept(io::Io* t) {
  SConnection::ioAccept(t);
  // Copied, because the blacklist and the log still need both after the transport has gone.
  peerAddress = plat::String(t->peerAddress());
  displayName = plat::String(t->displayName());
  t->setHandler(this, true);
}

// Accepts two starting points: kNew runs the whole handshake, kQuery resumes a session that is
// already authenticated and still needs approval. Anything thrown inside closes the connection
// through guarded.
void SConn::start() {
  guarded([&] {
    if (server->getCallback()) server->getCallback()->connectionStarting(this);
    State st = getState();
    // Told before any extension is attached: one that starts would act on
    // a state this connection cannot go on from.
    if (st != kNew && st != kQuery) throw plat::Exception(0, "Invalid state to resume connection");
    if (st <= kSecurity) {
      if (server->getBlacklist().connectAttempt(peerAddress.c_str())) {
        close(kqauth::TooManySecFail(kqauth::kqauthText("kqauth_error_too_many_failures")));
        return;
      }
      // The attempt is now open with the blacklist. versionAgreed settles it as a failure in
      // advance, or leaveServer settles it as a plain close if the viewer goes before that.
      blacklistPending = true;
    }
    connLog.status("connected: %s", displayName.c_str());
    // Those the server made itself were asked for by its user.
    if (st <= kSecurity && !hasIoFlag("AddClient"))
      server->unauthenticatedStarted(this, peerAddress.c_str());
    // From here close logs "disconnected" instead of "rejected"; it is set before the extensions,
    // as one of them may close the connection.
    started = true;
    for (rfb::Extension* ext : server->getExtensions()) setExtension(ext, true);
    if (st == kNew) {
      SConnection::start();
    } else if (st == kQuery) {
      kqauth::SSessionWithPerms* sp = getSessionWithPerms();
      if (!sp || !sp->isAuthorised()) {
        close(kqauth::AuthDenied(kqauth::kqauthText("kqauth_error_access_denied")));
        return;
      }
      // Counted here because a resumed session has passed the point where versionAgreed would
      // count it.
      server->connectionAttempts++;
      resumeQuery();
    }
  });
}

// The limit is chosen when the timer is armed, so a connection that moves past kSecurity keeps the
// authentication limit until this is called again, as queryConnect does.
void SConn::restartIdleTimer() {
  armSeconds(idleTimer, getState() <= kSecurity ? authTimeout() : idleTimeout());
}

void SConn::notify(uint32_t state) {
  notifierState = state;
  if (!server) return;
  for (ConnNotifier::Callback* cb : server->connNotifiers) cb->stateChanged(this, state);
}

kqauth::SSessionWithPerms* SConn::getSessionWithPerms() const {
  // The unchecked cast relies on setSession, which asserts that the session is of this type.
  return static_cast<kqauth::SSessionWithPerms*>(getSession());
}

bool SConn::granted(char letter) const {
  kqauth::SSessionWithPerms* sp = getSessionWithPerms();
  return sp && sp->getPermissions().isGranted(letter);
}

bool SConn::isAuthenticatedState() const {
  State st = getState();
  return st >= kInitialisation && st <= kNormal;
}

void SConn::versionAgreed(rfb::Connection*) {
  // Counted as failed before authentication begins, so a viewer that drops out halfway is already
  // on record; authenticated reports the success afterwards.
  if (blacklistPending) {
    server->getBlacklist().authFailed(peerAddress.c_str());
    blacklistPending = false;
  }
  server->connectionAttempts++;
  if (server->secPhaseHandler) server->secPhaseHandler->startSecurityPhase(this);
}

void SConn::setSession(std::unique_ptr<kqauth::SSession> s) {
  // The old session must not report permission changes here once it has been replaced.
  if (kqauth::SSessionWithPerms* old = getSessionWithPerms()) old->setCallback(nullptr);
  auto* sess = dynamic_cast<kqauth::SSessionWithPerms*>(s.get());
  PLAT_ASSERT(sess);
  sess->setCallback(this);
  // The qualified call bypasses an override and looks at the name the base class holds. If that is
  // missing, a name handed over in the transport's flags fills in.
  const char* user = sess->SSession::getUserName();
  if (!user || !*user) {
    // Flags are sorted: the last "user=" wins.
    const char* found = nullptr;
    for (const plat::String& f : getIoFlags())
      if (strncmp(f.c_str(), "user=", 5) == 0) found = f.c_str() + 5;
    if (found) {
      NamedSession named(found);
      sess->merge(named);
    }
  }
  SConnection::setSession(std::move(s));
  // Read after the new session is installed, since granted asks the current one.
  // permissionsChanged compares against this value later.
  viewAllowed = granted('s');
}

// True lets the connection proceed at once. False means it has been closed or now waits in kQuery
// until queryConnectResult brings the answer.
bool SConn::queryConnect(rfb::SConnection*) {
  server->unauthenticatedEnded(this);
  restartIdleTimer();
  notify(1);
  // The listeners just notified may have closed the connection.
  if (getState() != kQuery) return false;
  // Refused before the user is asked, since a yes could not admit a second viewer. This viewer is
  // not yet counted as authenticated, so one other is enough.
  if (SServerRfb::neverShared() && !SServerRfb::disconnectClientsParam() &&
      server->countAuthenticatedClients() > 0) {
    close(rfb::ServerInUse(svrMessageText("svr_sconn_server_in_use")));
    return false;
  }
  QueryConnHandler* h = server->queryConnHandler;
  // Sessions that must be asked for are never admitted unasked.
  kqauth::SSessionWithPerms* sp = getSessionWithPerms();
  bool mustAsk = (sp && sp->getAlwaysQuery()) || hasIoFlag("requiresQuery");
  if (!h || (mustAsk && !h->canQuery())) {
    if (!mustAsk) return true;
    vlog.info("no one to ask about %s: refused", displayName.c_str());
    close(rfb::ServerInUse(svrMessageText("svr_sconn_queryconnect_unavailable")));
    return false;
  }
  // Skipping the question takes the flag or the 'q' permission, and also that nobody is attending;
  // with someone there, even such a viewer is asked about.
  if (!mustAsk && !h->isAttended() && (hasIoFlag("skipQuery") || granted('q'))) return true;
  vlog.debug("calling server query connect");
  h->queryConnect(this);
  return false;
}

void SConn::queryConnectResult(const kqauth::Permissions& permissions, bool timedOut) {
  guarded([&] {
    kqauth::SSessionWithPerms* sp = getSessionWithPerms();
    if (!sp || getState() != kQuery) return;
    kqauth::Permissions p = sp->getPermissions();
    // The answer can narrow what the session had but never widen it. A refusal is simply a set
    // that leaves the session unauthorised; timedOut just picks the message.
    p.restrictTo(permissions);
    sp->setPermissions(p);
    // Setting permissions notifies listeners through permissionsChanged, and one of them may have
    // closed the connection.
    if (getState() != kQuery) return;
    if (sp->isAuthorised())
      approveConnection();
    else
      close(rfb::ServerInUse(svrMessageText(timedOut ? "svr_sconn_queryconnect_timeout"
                                                     : "svr_sconn_queryconnect_reject")));
  });
}

void SConn::authenticated(rfb::Connection*) {
  if (connTimeout() > 0) armSeconds(connTimer, connTimeout());
  kqauth::SSessionWithPerms* sp = getSessionWithPerms();
  connLog.status("authenticated: %s, as %s (%s permissions)", displayName.c_str(),
                 sp ? sp->getUserName() : "(anonymous)", sp ? sp->getPermissions().toString() : "");
  restartIdleTimer();
  server->getBlacklist().authSucceeded(peerAddress.c_str());
  server->successfulConnections++;
  notify(2);
  // Has to come before the pixel buffer is fetched below, which is used without a null test.
  server->startDesktop();
  notify(3);
  name = plat::String(server->getName());
  rfb::PixelBuffer* pb = server->getPixelBuffer();
  rfb::PixelFormat pf = pb->getPF();
  server->getDesktop()->adjustPixelFormat(pf);
  // Sets the server's default format through the base class, bypassing this class's own
  // setPixelFormat.
  Connection::setPixelFormat(pf);
  char text[128] = "";
  pf.print(text);
  vlog.info("Server default pixel format %s", text);
  translator.setPF(pf);
  framebuffer = pb->getRect();
  lastFbRect = framebuffer;
  pixelBufferChanged();
  // The viewer has no picture yet, so the whole area counts as changed.
  tracker.addChanged(framebuffer);
}

void SConn::clientInit(rfb::SConnection*, bool shared) {
  restartIdleTimer();
  // neverShared overrides both the viewer's wish and alwaysShared. A viewer that is not shared
  // either pushes the others out or, if that is not configured, is refused when another is
  // present.
  bool asShared = shared || SServerRfb::alwaysShared() || hasIoFlag("skipAuth");
  if (asShared && !SServerRfb::neverShared()) return;
  if (SServerRfb::disconnectClientsParam()) {
    vlog.debug("non-shared connection - closing clients");
    server->closeOtherClients(rfb::ConnClose(svrMessageText("svr_sconn_non_shared"), "NonShared",
                                             rfb::ConnClose::kSession),
                              this);
    return;
  }
  // Two, not one, because this viewer is past approval by now and is itself in the count.
  if (server->countAuthenticatedClients() >= 2)
    close(rfb::ServerInUse(svrMessageText("svr_sconn_server_in_use")));
}

void SConn::initialisationDone() {
  SConnection::initialisationDone();
  encodingsAwaited = true;
  notify(4);
}

void SConn::permissionsChanged(kqauth::SSessionWithPerms*, const kqauth::Permissions& previous) {
  if (!server) return;
  for (ConnNotifier::Callback* cb : server->connNotifiers) cb->permissionsChanged(this, previous);
  // Hearing the desktop follows its own letter.
  if (granted('l') != previous.isGranted('l') && getSProto()) getSProto()->viewPermissionChanged();
  bool view = granted('s');
  if (view == viewAllowed) return;
  // Updated before the media sender and tryUpdate are called, as both may ask whether viewing is
  // allowed.
  viewAllowed = view;
  if (!server->getPixelBuffer()) return;
  // Desktop changes reach the tracker only with view permission, so what was missed in the
  // meantime is unknown and everything is marked.
  tracker.addChanged(framebuffer);
  if (getSProto()) getSProto()->viewPermissionChanged();
  tryUpdate();
}

// Input reaches the desktop only from an approved connection in normal
// operation: a viewer cannot type or paste before the user said yes.
void SConn::keyEvent(rfb::SConnection*, uint32_t key, bool down) {
  if (getState() != kNormal || !server) return;
  // Comes before the permission test, so a viewer whose keys are ignored still counts as active.
  restartIdleTimer();
  if (!SServerRfb::acceptKeyEvents() || !granted('k')) return;
  auto held = pressedKeys.find(key);
  if (down) {
    // A repeated press goes where the first one went.
    if (held == pressedKeys.end()) held = pressedKeys.emplace(key, server->mapKey(key)).first;
    // A release with no recorded press matches neither branch and is dropped, so the desktop never
    // gets a release it saw no press for.
    server->keyEvent(this, held->second, true);
  } else if (held != pressedKeys.end()) {
    uint32_t mapped = held->second;
    pressedKeys.erase(held);
    server->keyEvent(this, mapped, false);
  }
}

// Compares the mapped symbols, not the viewer's own keys that index the map, hence the scan over
// the values.
bool SConn::hasPressed(uint32_t keysym) const {
  return std::any_of(pressedKeys.begin(), pressedKeys.end(),
                     [keysym](const auto& k) { return k.second == keysym; });
}

void SConn::pointerEvent(rfb::SConnection*, const rfb::Point& pos, uint8_t buttonMask,
                         bool relative) {
  if (getState() != kNormal || !server) return;
  // handleTimeout does nothing when this expires; what counts is whether it is still running, that
  // is, whether the pointer was used within the last second.
  pointerActivityTimer.start(1000);
  restartIdleTimer();
  if (!SServerRfb::acceptPointerEvents() || !granted('p')) return;
  relativePointer = relative;
  // Relative motion is not a place on the desktop, so the last absolute position is kept.
  if (!relative) lastPointerPos = pos;
  server->pointerEvent(this, pos, buttonMask, relative);
}

void SConn::clientCutText(rfb::Connection*, int length, const char* text) {
  // The negative test protects the cast below, where -1 would become 4294967295 bytes.
  if (getState() != kNormal || !server || length < 0) return;
  if (!SServerRfb::acceptCutText() || !granted('c')) return;
  server->clientCutText(this, uint32_t(length), text);
}

void SConn::releasePressedKeys() {
  // One at a time, so that a Shift still held counts for the keys before it.
  while (!pressedKeys.empty()) {
    // The map is ordered by keysym, so a held letter such as 0x61 is released before Shift at
    // 0xffe1. Each entry is erased before its release is sent, so hasPressed no longer reports it.
    uint32_t mapped = pressedKeys.begin()->second;
    pressedKeys.erase(pressedKeys.begin());
    if (server) server->keyEvent(this, mapped, false);
  }
}

// This and the two getters after it go through server unchecked, so they must not be called once
// leaveServer has run.
rfb::SSecTypeFactoryMgr* SConn::getSecTypeFactory() {
  return server->getSecTypeMgr();
}
rfb::SCipherFactoryMgr* SConn::getCipherFactory() {
  return server->getCipherMgr();
}
kqauth::SAuthFactoryMgr* SConn::getAuthFactory() {
  return server->getAuthMgr();
}
aud::AudioSource* SConn::getAudioSource() {
  return granted('l') && server ? server->getAudioSource() : nullptr;
}
rtp::VideoSource* SConn::getVideoSource() {
  return granted('s') ? this : nullptr;
}

// A ConnClose keeps its own type and kind; other exceptions are wrapped as errors.
void SConn::translateError(rfb::ConnClose& out, const plat::Exception& e) {
  if (const auto* c = dynamic_cast<const rfb::ConnClose*>(&e))
    out = *c;
  else
    out = rfb::ConnClose(e.str(), e.type(), rfb::ConnClose::kError);
}

// This class's own timers fire once; a repeat can be requested only by the base class for the
// timers it owns.
bool SConn::handleTimeout(plat::Timer* t) {
  bool again = false;
  guarded([&] {
    if (t == &idleTimer) {
      State st = getState();
      if (st < kQuery)
        close(rfb::ConnClose(svrMessageText("svr_sconn_close_auth_timeout"), "IdleTimeout",
                             rfb::ConnClose::kRefused));
      else
        close(rfb::ConnClose(svrMessageText("svr_sconn_close_idle_timeout"), "IdleTimeout",
                             st == kQuery ? rfb::ConnClose::kRefused : rfb::ConnClose::kSession));
    } else if (t == &connTimer) {
      close(rfb::ConnClose(svrMessageText("svr_sconn_close_conn_timeout"), "ConnTimeout", 5));
    } else if (t == &readTimer) {
      if (io && !transportGone) ioReadable(io);
    } else if (t == &lostRegionTimer) {
      // Lost areas gathered until now become ordinary changes, so the next update sends them
      // again.
      tracker.addChanged(lostRegion);
      lostRegion.clear();
      if (rtpSender) tryUpdate();
    } else if (t != &pointerActivityTimer) {
      again = SConnection::handleTimeout(t);
    }
  });
  return again;
}

// Either parameter may have changed, so both are read again and the arguments are ignored; the
// constructor relies on this when it passes null.
void SConn::parameterChanged(plat::ConfigParameter*, int) {
  setKeepAliveInterval(unsigned(int(keepAliveInterval())));
  setKeepAliveResponseTimeout(unsigned(int(keepAliveResponseTimeout())));
}

void SConn::ioReadable(io::Io*) {
  if (!server) return;
  // Taken before any message is handled: if nobody wanted updates until now and this viewer does
  // afterwards, the desktop is prompted below.
  bool wanted = server->clientsWantUpdates();
  try {
    // A viewer that sends without a pause must not keep the others waiting:
    // past its share of one turn it goes on after them.
    int handled = 0;
    while (getState() != kClosed && processMsg()) {
      if (++handled == kMsgsPerTurn) {
        // Input already buffered may bring no new readable event, so a zero timer resumes the
        // pump. With 150 messages waiting, the turns handle 64, 64 and 22.
        readTimer.start(0);
        break;
      }
    }
    if (getState() == kClosed) return;
    if (!wanted && wantsUpdates() && version.major < 6) server->getDesktop()->fbUpdateRequest();
  } catch (rdr::EndOfStream& e) {
    close(rfb::ConnClose("Disconnection by client", e.type(), rfb::ConnClose::kError));
  } catch (rfb::ConnClose& c) {
    close(c);
  } catch (plat::Exception& e) {
    handleError(e);
  }
}

void SConn::ioWritable(io::Io*) {
  if (getState() == kClosed) return;
  try {
    // guarded rethrows when handleError asks for it, so the outer handler is still needed here.
    guarded([&] { notifyWriterReady(); });
  } catch (plat::Exception& e) {
    handleError(e);
  }
  if (updateHeld) {
    // Cleared first, because tryUpdate may find the output blocked again and set it anew.
    updateHeld = false;
    tryUpdate();
  }
}

void SConn::ioShutdown(io::Io*) {
  if (server) leaveServer();
  // The transport is finished, so the destructor must not shut it down again. After the delete no
  // member may be touched.
  io = nullptr;
  delete this;
}

void SConn::suspendMsgs(bool suspend) {
  if (io && !transportGone) io->setHandler(this, !suspend);
  SConnection::suspendMsgs(suspend);
}

// The first reason wins: later calls are logged and ignored. The object stays alive afterwards, so
// callers can still return through it while the output is flushed.
void SConn::close(const rfb::ConnClose& reason) {
  char text[plat::Exception::kDisplaySize + 80];
  const char* type = reason.type();
  if (type && *type)
    snprintf(text, sizeof text, "[%s] %s", type, reason.message());
  else
    snprintf(text, sizeof text, "%s", reason.message());
  if (getState() == kClosed) {
    vlog.debug("second close: %s (%s)", displayName.c_str(), text);
    return;
  }
  SConnection::close(reason);
  if (server) server->unauthenticatedEnded(this);
  // The object outlives this call, and a timer firing in between would act on a closed connection.
  lostRegionTimer.stop();
  readTimer.stop();
  idleTimer.stop();
  connTimer.stop();
  SAnalytics::instance().connectionClosed(this, reason);
  if (started)
    connLog.status("disconnected: %s (%s)", displayName.c_str(), text);
  else
    vlog.debug("rejected connection: %s (%s)", displayName.c_str(), text);
  if (io && !transportGone) {
    transportGone = true;
    io->shutdown(true, true);
  }
}

}  // namespace svr
