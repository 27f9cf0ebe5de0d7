/*
 * Runs one SCTP association over a shared datagram transport: handshake, heartbeats with path MTU
 * probing, shutdown, abort and state transfer. Packets enter at receivePacket, which walks the
 * chunks and lets dispatch check tag and state before a handler runs; user data goes on to the in
 * and out stream members, which send back through this object. state_ drives the whole, and the
 * retransmission timers repeat what was lost. Handlers of the owner are called from zero-delay
 * timers, so packet processing does not re-enter them, apart from the progress callback during
 * connect. An association ends by arming completeNotice_, whose expiry tells the owner and deletes
 * the object.
 */
#include "kqcore/base/io/SctpIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "kqcore/base/io/BbrModel.h"
#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/PortDgram.h"
#include "kqcore/base/io/SctpChunks.h"
#include "kqcore/base/io/SctpParams.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/RandomSource.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace io {

namespace {

// One clock for the whole process: setClock changes the time for every association at once, and a
// null argument brings back the monotonic clock, so this pointer can be called without a check.
SctpIo::Clock assocClock = &plat::getMonoTime;

// With this flag on an ABORT or SHUTDOWN COMPLETE, the packet carries the tag that we put on our
// own packets, so dispatch compares it with peerTag_ instead of ownTag_.
constexpr uint8_t kFlagT = 0x01;
// A plain heartbeat carries just the 8-byte send time; a probe adds the 2-byte size under test.
// onHeartbeatAck uses the length to check that an answer fits what is outstanding.
constexpr int kHeartbeatInfoLen = 8;
constexpr int kProbeInfoLen = 10;
constexpr int kMaxShutdownDelayMs = 60000;
// Bounds the age of a send time that comes back in a HEARTBEAT ACK, since the peer could return
// any value.
constexpr plat::Time kMaxRttSample = 60 * plat::kTimeUnitsPerSec;

// Uniform in 1 to 0xFFFFFFFE.
uint32_t drawTag() {
  // Zero has to be redrawn because an INIT packet carries tag 0 and because peerTag_ == 0 means
  // here that the peer's tag is not known yet.
  for (;;) {
    uint32_t v;
    plat::randomFill(&v, sizeof v);
    if (v != 0 && v != 0xffffffff) return v;
  }
}

uint32_t drawTsn() {
  uint32_t v;
  plat::randomFill(&v, sizeof v);
  return v;
}

// A copy that keeps a system error's number.
std::unique_ptr<plat::Exception> copyError(const plat::Exception& e) {
  // The type is tested first because copying through the base class would slice off the error
  // number that rethrowError later hands to the owner.
  if (auto* se = dynamic_cast<const plat::SystemException*>(&e))
    return std::make_unique<plat::SystemException>(*se);
  return std::make_unique<plat::Exception>(e);
}

plat::SystemException systemError(const char* text, int err) {
  plat::SystemException e(text, err);
  e.setText(text);
  return e;
}

// Where the packets of a held association go: nowhere.
class HeldDgram : public Dgram {
 public:
  void send(int, const rdr::Bytes*) override {}
  std::optional<rdr::Bytes> receive() override { return std::nullopt; }
  void setHandler(DgramHandler*) override {}
  const char* displayName() override { return "held"; }
  const char* myEndpoint() override { return "held"; }
  void raiseMaxRecvSize(int) override {}
  void setAttachment(void*) override {}
};

Dgram& heldDgram() {
  static HeldDgram held;
  return held;
}

// The live associations; those left at exit abort their peers.
struct LiveAssociations {
  // Each association adds itself in its constructor and removes itself in its destructor, so the
  // entries are valid pointers without owning anything until process exit.
  std::vector<SctpIo*> list;
  ~LiveAssociations();
};

LiveAssociations& liveAssociations() {
  // Built on first use, so an association created during static initialisation finds the list
  // ready.
  static LiveAssociations live;
  return live;
}

}  // namespace

// Each delete runs ~SctpIo, which erases its own entry, so the list shrinks until the loop ends.
// An iterator would be invalidated by that erase, hence front() each time.
LiveAssociations::~LiveAssociations() {
  while (!list.empty()) delete list.front();
}

void SctpIo::setClock(Clock clock) {
  assocClock = clock ? clock : &plat::getMonoTime;
}

plat::Time SctpIo::clockNow() {
  return assocClock();
}

size_t SctpIo::liveCount() {
  return liveAssociations().list.size();
}

const char* SctpIo::stateName(SctpState s) {
  switch (s) {
    case SctpState::CookieWait:
      return "COOKIE-WAIT";
    case SctpState::CookieEchoed:
      return "COOKIE-ECHOED";
    case SctpState::Established:
      return "ESTABLISHED";
    case SctpState::ShutdownPending:
      return "SHUTDOWN-PENDING";
    case SctpState::ShutdownSent:
      return "SHUTDOWN-SENT";
    case SctpState::ShutdownReceived:
      return "SHUTDOWN-RECEIVED";
    case SctpState::ShutdownAckSent:
      return "SHUTDOWN-ACK-SENT";
    case SctpState::Closed:
      break;
  }
  return "CLOSED";
}

// The transfer form numbers the states from COOKIE-WAIT = 0 to CLOSED = 7.
static uint32_t stateNumber(SctpState s) {
  // The enum starts with Closed at 0, so CookieWait (1) is sent as 0, and Closed takes 7 because
  // subtracting 1 from it would wrap around.
  return s == SctpState::Closed ? 7 : uint32_t(s) - 1;
}
static SctpState stateOfNumber(uint32_t n) {
  return n >= 7 ? SctpState::Closed : SctpState(n + 1);
}

SctpIo::SctpIo(uint16_t localPort, uint16_t remotePort)
    : localPort_(localPort),
      remotePort_(remotePort),
      initTimer_(this),
      cookieTimer_(this),
      shutdownTimer_(this),
      guardTimer_(this),
      heartbeatTimer_(this),
      completeNotice_(this),
      readableNotice_(this),
      writableNotice_(this),
      logLevel_(debug_.level()),
      in_(this),
      out_(this,
           [](BbrCallback* cb) { return std::make_unique<BbrModel>(cb, &SctpIo::clockNow); }) {
  // The base class reaches the streams through these pointers. They refer to members, so they are
  // valid exactly as long as this object.
  Io::in = &in_;
  Io::out = &out_;
  liveAssociations().list.push_back(this);
}

SctpIo::~SctpIo() {
  // What the streams sent last is on its way (the queue goes with us).
  if (!held_ && dgram_) {
    // The queue holds packets until a flush, so this is their last chance to leave. A failure is
    // swallowed because an exception must not escape a destructor.
    try {
      sendQueue_.flush();
    } catch (plat::Exception&) {
    }
  }
  auto& list = liveAssociations().list;
  auto it = std::find(list.begin(), list.end(), this);
  if (it != list.end()) {
    // Still live at process exit: the peer learns at once.
    if (state_ != SctpState::Closed && peerTag_ != 0 && dgram_) {
      try {
        sendAbort("Abandoning shutdown attempt");
      } catch (...) {
      }
    }
    // The entry is looked up again instead of using the iterator from before the send, which would
    // be stale if the list had changed meanwhile.
    list.erase(std::find(list.begin(), list.end(), this));
  }
  stopTimers();
  // stopTimers leaves the notices alone, so the one that would delete this object is stopped
  // separately.
  completeNotice_.stop();
  // Gives the port pair back to the switch. For a transferred association, shutdown has its own
  // release of the pair, so it is not repeated here.
  if (switch_ && !transferred_) switch_->registerAcceptor(this, localPort_, remotePort_, false);
}

void SctpIo::log(int level, const char* format, ...) {
  // Higher levels are more detailed, and a message above the association's level costs no
  // formatting.
  if (level > logLevel_) return;
  va_list args;
  va_start(args, format);
  debug_.vlog(format, args);
  va_end(args);
}

void SctpIo::setState(SctpState s) {
  state_ = s;
}

// Moves the association to another switch, or to none. The old pair is released only if the switch
// really differs, and the new one is registered last, when the transport and queue are in place.
// The queue gets a bare pointer; dgram_ keeps the transport alive for it.
void SctpIo::takeSwitch(const plat::SharedPtr<DgramSwitch>& sw) {
  if (switch_ && switch_.get() != sw.get())
    switch_->registerAcceptor(this, localPort_, remotePort_, false);
  switch_ = sw;
  dgram_ = sw ? sw->dgram() : plat::SharedPtr<Dgram>();
  sendQueue_.setTransport(dgram_.get());
  if (switch_) switch_->registerAcceptor(this, localPort_, remotePort_, true);
}

int SctpIo::packetMtu() const {
  // Until an estimate exists (min is 0) the largest packet size is used; after that the confirmed
  // minimum counts, capped at the same limit.
  return mtu_.min < 1 ? kSctpMaxPacket : std::min<int>(mtu_.min, kSctpMaxPacket);
}

void SctpIo::startPacket(SctpPacketWriter& packet) {
  writeCommonHeader(packet, localPort_, remotePort_, peerTag_);
}

// Sends a control packet at once. A held association swallows it without error, and a missing
// transport throws. If older queued packets cannot leave, this one is reported as dropped too,
// which callers treat as an ordinary loss that their timer repairs.
void SctpIo::send(SctpPacketWriter& packet) {
  if (!dgram_) throw plat::Exception("No datagram transport");
  if (held_) return;
  // After the streams' queued packets, and at once, so that the caller
  // learns how it went.
  if (!sendQueue_.flush()) throw DgramDropException();
  dgram_->sendBytes(packet.data(), packet.length());
}

void SctpIo::flushQueued() {
  try {
    sendQueue_.flush();
  } catch (plat::Exception& e) {
    // A failed flush has no caller waiting for the outcome, so the failure closes the association
    // here rather than being thrown.
    sendQueueFailed(e);
  }
}

void SctpIo::sendQueueFailed(const plat::Exception& e) {
  log(1, "Failed to send queued packets: %s", e.str());
  transportError(e);
}

Dgram* SctpIo::dgram() {
  // The streams send through this too: while held, into the void.
  if (held_ && dgram_) return &heldDgram();
  // Else through the queue, so that one pass's packets leave in one batch.
  return dgram_ ? &sendQueue_ : nullptr;
}

plat::SharedPtr<Dgram> SctpIo::createPortDgram(uint16_t localPort, uint16_t remotePort) {
  if (!switch_) return {};
  return plat::SharedPtr<Dgram>(new PortDgram(switch_, localPort, remotePort));
}

void SctpIo::sendPacket(int count, const rdr::Bytes* ranges, uint64_t stable) {
  Dgram* d = dgram();
  // dgram() decides between the queue and the held transport; the stable value is handed over only
  // when the queue was chosen, and the other takes the plain send.
  if (d == &sendQueue_)
    sendQueue_.sendStable(count, ranges, stable);
  else
    d->send(count, ranges);
}

const char* SctpIo::displayName() {
  return dgram_ ? dgram_->displayName() : "";
}
const char* SctpIo::peerEndpoint() {
  return dgram_ ? dgram_->peerEndpoint() : "";
}
const char* SctpIo::resolvedPeerEndpoint() {
  return dgram_ ? dgram_->resolvedPeerEndpoint() : "";
}
const char* SctpIo::peerAddress() {
  return dgram_ ? dgram_->peerAddress() : "";
}
const char* SctpIo::myEndpoint() {
  return dgram_ ? dgram_->myEndpoint() : "";
}

// ---- Io behaviour and notices ----

bool SctpIo::canNotify() const {
  // The owner hears of events while the association is up, and also after the peer began to close,
  // so that it can read what is left and call shutdown itself. Once it has done so, it gets no
  // more of these.
  return handler_ && (state_ == SctpState::Established ||
                      (state_ == SctpState::ShutdownReceived && !localShutdown_));
}

// Changes the owner or its interest and brings the notices in line. Data, an end of stream or an
// error may have arrived before the handler was set, so the condition is tested afresh rather than
// waiting for the next packet.
void SctpIo::setHandler(IoHandler* handler, bool wantReadable) {
  handler_ = handler;
  readWanted_ = wantReadable;
  if (handler_ && !localShutdown_) {
    if (readWanted_ && (in_.unread() > 0 || in_.isWriteClosed() || in_.hasError()))
      markReadable();
    else
      readableNotice_.stop();
    markWritable();
  } else {
    readableNotice_.stop();
    writableNotice_.stop();
  }
}

void SctpIo::markReadable() {
  // Readable is held back until the first writable notice has announced the connection. A zero
  // delay defers the call to the timer loop, so the handler does not run in the middle of chunk
  // processing, and several chunks cause one notice.
  if (readWanted_ && canNotify() && upNotified_ && !readableNotice_.isArmed())
    readableNotice_.start(0);
}

void SctpIo::markWritable() {
  if (canNotify() && !writableNotice_.isArmed()) writableNotice_.start(0);
}

void SctpIo::runReadable() {
  // The handler may have been withdrawn after the notice was armed.
  if (!handler_) return;
  // A BlockException only means that the handler wanted more bytes than have arrived, so it is
  // ignored. Other errors begin a shutdown without flushing. handler_ is tested again because the
  // callback may have cleared it, and shutdown asserts that there is someone to tell.
  try {
    handler_->ioReadable(this);
  } catch (rdr::BlockException&) {
  } catch (plat::Exception& e) {
    sctpIoLog().error("Read error: %s", e.str());
    shutdown(false, handler_ != nullptr);
  }
}

void SctpIo::runWritable() {
  // Set before the callback: if the handler calls shutdown from within it, the association closes
  // in the orderly way instead of being treated as an abandoned connection attempt.
  if (state_ == SctpState::Established) upNotified_ = true;
  if (!handler_) return;
  try {
    handler_->ioWritable(this);
  } catch (plat::Exception& e) {
    sctpIoLog().error("Write error: %s", e.str());
    shutdown(false, handler_ != nullptr);
  }
}

bool SctpIo::handleTimeout(plat::Timer* timer) {
  // Left at once, because no member, not even the timer passed in, exists after shutdownComplete.
  if (timer == &completeNotice_) {
    shutdownComplete();  // deletes this
    return false;
  }
  if (timer == &readableNotice_) {
    runReadable();
  } else if (timer == &writableNotice_) {
    runWritable();
  } else if (timer == &initTimer_) {
    handleInitTimer(false);
  } else if (timer == &cookieTimer_) {
    handleInitTimer(true);
  } else if (timer == &heartbeatTimer_) {
    heartbeatTimer();
  } else if (timer == &shutdownTimer_) {
    shutdownRetransmit();
  } else if (timer == &guardTimer_) {
    shutdownGuard();
  }
  return false;
}

// ---- Handshake ----

void SctpIo::connect(const plat::SharedPtr<DgramSwitch>& sw, ProgressCallback* progress) {
  // Starts the active side of the handshake. The transport is taken before startMtu, which asks it
  // for its MTU, and the tag and initial TSN are drawn once so that each repeated INIT offers the
  // same values.
  PLAT_ASSERT_MSG(state_ == SctpState::Closed, "state == CLOSED");
  progress_ = progress;
  ownTag_ = drawTag();
  takeSwitch(sw);
  startMtu();
  log(2, "=> Received ULP connect():");
  log(2, "    My Verification Tag <- %u", ownTag_);
  log(2, "    My MTU <- %d", mtu_.min);
  // Must come before sendInit: transportError ignores errors in the Closed state, so a failing
  // first send would otherwise go unreported.
  setState(SctpState::CookieWait);
  // A predictable initial TSN would let a blind sender inject data.
  ownInitialTsn_ = drawTsn();
  initRetransmits_ = 0;
  // Armed first: an INIT lost on the way out goes again like one lost later.
  initTimer_.start(kInitTimeoutMs);
  try {
    sendInit();
    log(2, "Resending INIT in %dms", kInitTimeoutMs);
  } catch (DgramDropException&) {
    log(1, "INIT dropped");
  } catch (plat::Exception& e) {
    log(1, "Failed to send INIT: %s", e.str());
    transportError(e);
  }
  log(2, "<= (end of connect)");
}

void SctpIo::sendInit() {
  SctpPacketWriter packet(packetMtu());
  // The peer's tag is unknown, and an INIT goes out under tag 0. dispatch expects the same of an
  // INIT coming in.
  writeCommonHeader(packet, localPort_, remotePort_, 0);
  writeInitChunk(packet, ownTag_, in_.rwnd(), 1, 1, ownInitialTsn_, mtu_.min);
  // Refreshed on each resend, so the first round trip given to out_.start counts from the latest
  // INIT.
  initSentTime_ = now();
  // The INIT doubles as an MTU probe: when the INIT ACK arrives, onInitAck reports this length as
  // one that passed.
  outstandingProbe_ = packet.length();
  log(2, "Sending INIT packet -> 0:");
  log(2, "    Initiate Tag=%u, Peer Rwnd=%u, OS=%d, MOS=%d", ownTag_, in_.rwnd(), 1, 1);
  send(packet);
}

// Repeats the INIT or the COOKIE ECHO with a doubled delay. Both are built from stored values (tag
// and TSN, or cookie_), so an answer to an earlier copy still fits.
void SctpIo::handleInitTimer(bool cookie) {
  const char* name = cookie ? "COOKIE ECHO" : "INIT";
  plat::Timer& timer = cookie ? cookieTimer_ : initTimer_;
  log(2, "=> Handling %s timer, state=%s", name, stateName(state_));
  // The old count is compared: with a limit of N, expiries 1 to N see 0 to N-1 and resend, and
  // expiry N+1 gives up.
  uint32_t before = initRetransmits_++;
  if (before >= kMaxInitRetransmits) {
    log(1, "Reached Max.Init.Retransmits");
    closeTimedOut(nullptr);
    log(2, "<= (end of %s timer)", name);
    return;
  }
  int delay = timer.getInterval() * 2;
  // Armed before sending, so a dropped packet is tried again. If the send fails for good,
  // transportError stops the timer.
  timer.start(delay);
  try {
    if (cookie) {
      SctpPacketWriter packet(packetMtu());
      startPacket(packet);
      writeCookieEchoChunk(packet, cookie_.data(), int(cookie_.size()));
      log(2, "Sending COOKIE ECHO packet -> %u: %d-byte State Cookie", peerTag_,
          int(cookie_.size()));
      send(packet);
    } else {
      sendInit();
    }
    log(2, "Resending %s in %dms", name, delay);
  } catch (DgramDropException&) {
    log(1, "%s dropped", name);
  } catch (plat::Exception& e) {
    log(1, "Failed to send %s: %s", name, e.str());
    transportError(e);
  }
  log(2, "<= (end of %s timer)", name);
}

// Answers an INIT that crossed ours. The peer's values are packed into the cookie and not stored,
// and neither state_ nor a timer changes, so repeated INITs do no harm and a failed answer is
// merely logged.
SctpIo::Walk SctpIo::onInit(SctpChunkView c) {
  SctpInit init;
  if (!readInitChunk(c, init)) {
    log(1, "Ignoring invalid INIT");
    return Walk::Next;
  }
  log(2, "-> Received INIT (simultaneous open)");
  try {
    // Made on the first INIT and then kept, so that cookies given out earlier still verify.
    if (cookieKey_.empty()) cookieKey_ = makeSctpCookieKey();
    SctpPacketWriter packet(packetMtu());
    // The answer must carry the tag that the peer just chose; peerTag_ is not set yet, so
    // startPacket cannot be used.
    writeCommonHeader(packet, localPort_, remotePort_, init.initiateTag);
    uint8_t cookie[kSctpCookieLen];
    rdr::FixedMemOutStream cos(cookie, sizeof cookie);
    writeStateCookie(cos, cookieKey_, ownTag_, c, ownInitialTsn_, now(),
                     sctpCookieBinding(dgram_.get()));
    writeInitAckChunk(packet, ownTag_, in_.rwnd(), 1, 1, ownInitialTsn_, cookie, kSctpCookieLen);
    log(2, "Sending INIT ACK packet -> %u:", init.initiateTag);
    send(packet);
  } catch (plat::Exception& e) {
    log(1, "Failed to send INIT ACK: %s", e.str());
  }
  log(2, "<- (end of INIT)");
  return Walk::Next;
}

// Second step of the active side: learns the peer's tag, first TSN and window, starts both streams
// and echoes the cookie.
SctpIo::Walk SctpIo::onInitAck(SctpChunkView c) {
  SctpInit ack;
  std::vector<uint8_t> cookie;
  if (!readInitAckChunk(c, ack, cookie)) {
    log(1, "Ignoring invalid INIT ACK");
    return Walk::Next;
  }
  log(2, "-> Received INIT ACK");
  // Called before anything is taken from the chunk, while the state is still CookieWait, so a
  // callback that shuts down leaves nothing half set up. The rest of the packet is then dropped.
  if (progress_) {
    progress_->progress(this);
    // The callback may have given up on the association.
    if (localShutdown_ || state_ != SctpState::CookieWait) return Walk::EndPacket;
  }
  mtu_.probeSucceeded(outstandingProbe_);
  log(2, "Initialising max payload estimate to %d", mtu_.min);
  if (dgram_) dgram_->raiseMaxRecvSize(mtu_.min);
  // Kept because the COOKIE ECHO timer has to resend the same bytes.
  cookie_ = std::move(cookie);
  peerTag_ = ack.initiateTag;
  in_.setNextTsn(ack.initialTsn);
  out_.start(ack.aRwnd, ownInitialTsn_, initSentTime_);
  setState(SctpState::CookieEchoed);
  log(2, "Changing state to %s:", stateName(state_));
  log(2, "    Peer Verification Tag <- %u, Next TSN <- %u, Peer Rwnd <- %u", peerTag_,
      ack.initialTsn, ack.aRwnd);
  // The COOKIE ECHO gets a full set of retries of its own, whatever the INIT used up.
  initRetransmits_ = 0;
  initTimer_.stop();
  try {
    SctpPacketWriter packet(packetMtu());
    startPacket(packet);
    writeCookieEchoChunk(packet, cookie_.data(), int(cookie_.size()));
    log(2, "Sending COOKIE ECHO packet -> %u: %d-byte State Cookie", peerTag_, int(cookie_.size()));
    log(2, "Resending COOKIE ECHO in %dms", kInitTimeoutMs);
    cookieTimer_.start(kInitTimeoutMs);
    send(packet);
  } catch (DgramDropException&) {
    log(1, "COOKIE ECHO dropped");
  } catch (plat::Exception& e) {
    log(1, "Failed to send COOKIE ECHO: %s", e.str());
    transportError(e);
  }
  log(2, "<- (end of INIT ACK)");
  return Walk::Next;
}

// Completes a simultaneous open from the peer's side of the exchange. The values come from the
// verified cookie, as onInit stored none of them.
SctpIo::Walk SctpIo::onCookieEcho(SctpChunkView c, uint32_t tag) {
  SctpCookie cookie;
  uint32_t ownTag = ownTag_;
  // Only a cookie of our own key, echoed under our own tag.
  if (tag != ownTag_ || cookieKey_.empty() ||
      !readStateCookie(c.data + 4, c.length - 4, cookieKey_, ownTag, now(), cookie,
                       sctpCookieBinding(dgram_.get()))) {
    log(1, "Ignoring invalid COOKIE ECHO");
    return Walk::Next;
  }
  log(2, "-> Received COOKIE ECHO");
  // A COOKIE ECHO in this state means that the peer missed our COOKIE ACK. It gets another, but
  // the streams must not be started again, which would reset TSNs in use.
  bool wasEstablished = state_ == SctpState::Established;
  uint32_t peer = cookie.peer.initiateTag;
  try {
    SctpPacketWriter packet(packetMtu());
    writeCommonHeader(packet, localPort_, remotePort_, peer);
    writeCookieAckChunk(packet);
    log(2, "Sending COOKIE ACK packet -> %u", peer);
    send(packet);
  } catch (DgramDropException&) {
    // The peer's next COOKIE ECHO gets another.
    log(1, "COOKIE ACK dropped");
  } catch (plat::Exception& e) {
    log(1, "Failed to send COOKIE ACK: %s", e.str());
    transportError(e);
    return Walk::EndPacket;
  }
  if (!wasEstablished) {
    peerTag_ = peer;
    in_.setNextTsn(cookie.peer.initialTsn);
    ownInitialTsn_ = cookie.ownInitialTsn;
    // The cookie's creation time serves as the start of the first round trip: the INIT ACK left
    // then, and this echo is its answer.
    out_.start(cookie.peer.aRwnd, ownInitialTsn_, cookie.created);
    log(2, "Stopping initialization timers (simultaneous open)");
    initTimer_.stop();
    cookieTimer_.stop();
    established();
  }
  log(2, "<- (end of COOKIE ECHO)");
  return Walk::Next;
}

SctpIo::Walk SctpIo::onCookieAck() {
  // After a simultaneous open the peer's cookie may have established the association already, so a
  // late COOKIE ACK has nothing left to do.
  if (state_ != SctpState::CookieEchoed) {
    log(2, "Ignoring COOKIE ACK (duplicate)");
    return Walk::Next;
  }
  cookieTimer_.stop();
  established();
  return Walk::Next;
}

void SctpIo::established() {
  // The state has to change first, since markWritable does nothing unless canNotify sees
  // Established.
  setState(SctpState::Established);
  log(1, "Changing state to %s", stateName(state_));
  markWritable();
  startHeartbeat();
}

void SctpIo::startAccepted(const plat::SharedPtr<DgramSwitch>& sw, uint32_t ownTag,
                           uint32_t peerTag, uint32_t peerRwnd, uint32_t ownInitialTsn,
                           uint32_t peerInitialTsn, plat::Time cookieCreated) {
  // Enters Established directly for a connection whose handshake was finished elsewhere, so no
  // INIT or COOKIE timer is involved.
  PLAT_ASSERT_MSG(state_ == SctpState::Closed, "state == CLOSED");
  takeSwitch(sw);
  startMtu();
  log(1, "Received peer connection from port %d", remotePort_);
  ownTag_ = ownTag;
  peerTag_ = peerTag;
  ownInitialTsn_ = ownInitialTsn;
  in_.setNextTsn(peerInitialTsn);
  log(1, "Changing state to %s:", stateName(SctpState::Established));
  log(1, "    My Verification Tag <- %u, Peer Verification Tag <- %u", ownTag, peerTag);
  log(1, "    Next TSN <- %u, Peer Rwnd <- %u", peerInitialTsn, peerRwnd);
  // A creation time ahead of our clock would give a negative round trip.
  out_.start(peerRwnd, ownInitialTsn, std::min(cookieCreated, now()));
  setState(SctpState::Established);
  // The owner needs no announcement of an accepted connection, so readable notices may come at
  // once and shutdown takes the orderly route.
  upNotified_ = true;
  markWritable();
  startHeartbeat();
}

// ---- Heartbeat and path MTU ----

void SctpIo::startMtu() {
  // Without a transport the model starts from 0, and packetMtu then falls back to the largest
  // packet size.
  mtu_.start(dgram_ ? dgram_->mtu() : 0, probing_);
}

void SctpIo::startHeartbeat() {
  // Probing begins at once while the starting size is unconfirmed or the gap between the passing
  // and the largest size is still worth narrowing. Otherwise only periodic heartbeats follow.
  if (!mtu_.verified || mtu_.max - mtu_.min >= MtuModel::kFineEnough) {
    sendProbe();
  } else {
    hbState_ = kIdle;
    heartbeatTimer_.start(kHeartbeatIntervalMs);
  }
}

int SctpIo::heartbeatTimeoutMs() {
  // Leaves slack beyond the retransmission timeout: an RTO of 1000 ms gives a wait of 1500 ms.
  return int(1.5 * double(out_.rtoMs()));
}

// The peer echoes these bytes unchanged, so the send time needs no storage here. The probe size
// goes high byte first: 1400 (0x0578) becomes 0x05, 0x78.
void SctpIo::writeHeartbeatInfo(uint8_t* info, int probeSize) {
  sctpPutU64(info, uint64_t(now()));
  if (probeSize > 0) {
    info[8] = uint8_t(probeSize >> 8);
    info[9] = uint8_t(probeSize);
  }
}

void SctpIo::sendProbe() {
  int size = mtu_.probeSize();
  log(2, "Sending HEARTBEAT chunk to probe MTU of %d", size);
  // A probe tests a size above the confirmed MTU, so the packet may grow to the protocol limit and
  // not just to packetMtu(). The PAD chunk fills it up to the size under test.
  SctpPacketWriter packet(kSctpMaxPacket);
  startPacket(packet);
  uint8_t info[kProbeInfoLen];
  writeHeartbeatInfo(info, size);
  writeHeartbeatChunk(packet, info, kProbeInfoLen);
  writePadChunk(packet, size);
  // Timer, state and size are set before sending, so that the error branches below can replace
  // them.
  heartbeatTimer_.start(heartbeatTimeoutMs());
  hbState_ = kProbeOutstanding;
  outstandingProbe_ = size;
  try {
    send(packet);
  } catch (DgramDropException&) {
    log(1, "HEARTBEAT dropped");
    // A local drop says nothing about the size. The timer keeps running and, when it expires,
    // finds a probe due and sends it again.
    hbState_ = kProbeDue;
  } catch (DgramFragException& e) {
    log(1, "Failed to send HEARTBEAT: %s", e.str());
    // The transport itself refused the size, so the model is told that the failure is definite,
    // unlike a timeout, which may be a plain loss.
    probeFailed(size, true);
  } catch (plat::Exception& e) {
    log(1, "Failed to send HEARTBEAT: %s", e.str());
    transportError(e);
  }
}

void SctpIo::probeFailed(int size, bool definite) {
  // Three outcomes: the starting size does not pass and the association ends; more probing is
  // useful and follows after the short retry delay; or the search is over and normal heartbeats
  // resume.
  bool gaveUp = mtu_.probeFailed(size, definite);
  if (gaveUp && !mtu_.verified && size <= mtu_.min) {
    // The starting size itself does not pass.
    sendAbort("MTU verification failed");
    closeTimedOut("MTU verification failed");
    return;
  }
  if (!mtu_.verified || mtu_.probeWorthwhile()) {
    hbState_ = kProbeDue;
    heartbeatTimer_.start(kProbeRetryMs);
  } else {
    hbState_ = kIdle;
    heartbeatTimer_.start(kHeartbeatIntervalMs);
  }
}

// Steps the heartbeat state on each expiry. The plain cycle is idle, queued, outstanding, and back
// to idle when the answer comes; a lost answer leads back to queued. Probes alternate between due
// and outstanding until the size is settled.
void SctpIo::heartbeatTimer() {
  log(3, "=> Handling HEARTBEAT timer");
  switch (hbState_) {
    case kProbeDue:
      // A large extra packet would add to the congestion, and its loss could be mistaken for a
      // size limit.
      if (out_.inFastRecovery()) {
        log(2, "MTU probe deferred due to congestion");
        heartbeatTimer_.start(kProbeRetryMs);
      } else {
        sendProbe();
      }
      break;
    case kProbeOutstanding:
      log(2, "MTU probe HEARTBEAT timed out");
      probeFailed(outstandingProbe_, false);
      break;
    case kIdle:
      log(3, "Queuing HEARTBEAT for %dms", kHeartbeatQueueMs);
      // Not sent yet: for a short while a data packet may carry it through bundleHeartbeat. Only
      // if none does is a packet of its own sent on the next expiry.
      hbState_ = kHeartbeatQueued;
      heartbeatTimer_.start(kHeartbeatQueueMs);
      break;
    case kHeartbeatQueued: {
      SctpPacketWriter packet(packetMtu());
      startPacket(packet);
      uint8_t info[kHeartbeatInfoLen];
      writeHeartbeatInfo(info, 0);
      writeHeartbeatChunk(packet, info, kHeartbeatInfoLen);
      log(3, "Sending queued HEARTBEAT packet -> %u", peerTag_);
      hbState_ = kHeartbeatOutstanding;
      heartbeatTimer_.start(heartbeatTimeoutMs());
      try {
        send(packet);
      } catch (DgramDropException&) {
        log(1, "HEARTBEAT dropped, resending in %dms", kHeartbeatQueueMs);
        // A local drop is no sign of a dead peer, so it goes back to queued without raising the
        // error count.
        hbState_ = kHeartbeatQueued;
        heartbeatTimer_.start(kHeartbeatQueueMs);
      } catch (plat::Exception& e) {
        log(1, "Failed to send HEARTBEAT: %s", e.str());
        transportError(e);
      }
      break;
    }
    case kHeartbeatOutstanding:
    default:
      // The count before the increment is compared, so with a limit of N the first N timeouts back
      // off and the next one closes. Shutdown retransmissions count in the same errorCount_.
      if (errorCount_++ >= kMaxErrors) {
        log(1, "Timing out the connection");
        closeTimedOut(nullptr);
        break;
      }
      out_.backOffRto();
      log(2, "HEARTBEAT timed out: rto <- %d, error count <- %d", out_.rtoMs(), errorCount_);
      hbState_ = kHeartbeatQueued;
      heartbeatTimer_.start(kHeartbeatQueueMs);
      break;
  }
  log(3, "<= (end of HEARTBEAT timer)");
}

void SctpIo::addPendingHeartbeat(SctpPacketWriter& packet, int room) {
  bundleHeartbeat(packet, room);
}

bool SctpIo::bundleHeartbeat(SctpPacketWriter& packet, int room) {
  // The chunk takes 16 bytes: 4 of chunk header, 4 of parameter header and 8 of send time. The
  // timer test matters because shutdownStep stops the timer but leaves hbState_ as it was, and a
  // heartbeat then would restart it.
  if (hbState_ != kHeartbeatQueued || room < 16 || !heartbeatTimer_.isArmed()) return false;
  uint8_t info[kHeartbeatInfoLen];
  writeHeartbeatInfo(info, 0);
  writeHeartbeatChunk(packet, info, kHeartbeatInfoLen);
  log(3, "Sending HEARTBEAT chunk");
  hbState_ = kHeartbeatOutstanding;
  heartbeatTimer_.start(heartbeatTimeoutMs());
  return true;
}

void SctpIo::onHeartbeat(SctpChunkView c) {
  const uint8_t* info;
  int length;
  if (!readHeartbeatChunk(c, info, length)) {
    log(1, "Ignoring invalid HEARTBEAT");
    return;
  }
  log(3, "-> Received HEARTBEAT");
  if (state_ == SctpState::ShutdownAckSent)
    log(1, "Peer should not have sent HEARTBEAT in state %s", stateName(state_));
  try {
    SctpPacketWriter packet(packetMtu());
    startPacket(packet);
    // A probe's info is echoed without its padding.
    writeHeartbeatAckChunk(packet, info, std::min(length, packet.spaceAvailable() - 8));
    log(3, "Sending HEARTBEAT ACK packet -> %u: %d bytes", peerTag_, packet.length());
    send(packet);
  } catch (plat::Exception& e) {
    log(1, "Failed to send HEARTBEAT ACK: %s", e.str());
  }
  log(3, "<- (end of HEARTBEAT)");
}

void SctpIo::onHeartbeatAck(SctpChunkView c) {
  if (hbState_ != kProbeOutstanding && hbState_ != kHeartbeatOutstanding) {
    log(2, "Ignoring unexpected HEARTBEAT ACK");
    return;
  }
  const uint8_t* info;
  int length;
  int want = hbState_ == kProbeOutstanding ? kProbeInfoLen : kHeartbeatInfoLen;
  if (!readHeartbeatChunk(c, info, length) || length != want) {
    log(1, "Ignoring invalid HEARTBEAT ACK");
    return;
  }
  log(3, "-> Received HEARTBEAT ACK");
  plat::Time t = now();
  plat::Time sent = plat::Time(sctpU64(info));
  // The send time comes back from the peer, so it is limited to the last 60 seconds: a value from
  // 100 seconds ago counts as 60, and one in the future as a round trip of zero.
  out_.addRttSample(t, std::clamp(sent, t - kMaxRttSample, t));
  uint32_t next = kIdle;
  if (hbState_ == kProbeOutstanding) {
    int size = sctpU16(info + 8);
    // An answer to an earlier probe of another size still gives a round-trip sample, but confirms
    // nothing about the size now outstanding.
    if (size == outstandingProbe_) {
      mtu_.probeSucceeded(size);
      log(2, "Raising max payload estimate to %d", mtu_.min);
      if (dgram_) dgram_->raiseMaxRecvSize(mtu_.min);
      if (!mtu_.verified || mtu_.probeWorthwhile()) next = kProbeDue;
    }
  }
  // Answers are accepted while shutting down too, when the timer has been stopped; it must not be
  // started again then.
  if (heartbeatTimer_.isArmed()) {
    int delay = next == kIdle ? kHeartbeatIntervalMs : kProbeRetryMs;
    heartbeatTimer_.start(delay);
    log(3, "Scheduled next HEARTBEAT in %dms", delay);
  }
  hbState_ = next;
}

// ---- Shutdown, abort and errors ----

void SctpIo::sendAbort(const char* reason) {
  // Best effort: errors are logged and not thrown, so callers can go on tearing down. It changes
  // no state itself. A transferred association stays silent, as the peer now talks to its new
  // holder.
  log(1, "Aborting connection: %s", reason);
  if (transferred_) return;
  try {
    SctpPacketWriter packet(packetMtu());
    startPacket(packet);
    writeAbortChunk(packet, reason);
    log(1, "Sending ABORT packet -> %u", peerTag_);
    send(packet);
  } catch (plat::Exception& e) {
    log(1, "Failed to send ABORT: %s", e.str());
  }
}

// Begins the owner's close. flush keeps unsent data for delivery; without tellHandler the owner is
// forgotten and gets no ioShutdown. An established association closes in steps, an unfinished one
// is aborted, and a closed one goes straight to the completion notice.
void SctpIo::shutdown(bool flush, bool tellHandler) {
  PLAT_ASSERT_MSG(!tellHandler || handler_, "!tellHandler || handler");
  // A second call cannot restart or hurry the close; all it can do is withdraw the handler.
  if (localShutdown_) {
    if (!tellHandler) handler_ = nullptr;
    return;
  }
  sctpIoLog().debug("shutdown %p, flush %s (tellHandler %s)", static_cast<void*>(this),
                    flush ? "true" : "false", tellHandler ? "true" : "false");
  log(2, "=> Received ULP shutdown(), state=%s", stateName(state_));
  localShutdown_ = true;
  if (!tellHandler) handler_ = nullptr;
  readableNotice_.stop();
  writableNotice_.stop();
  if (transferred_) {
    // The association lives on in another process: free the pair, send nothing.
    if (switch_) switch_->registerAcceptor(this, localPort_, remotePort_, false);
    switch_.reset();
    stopTimers();
    setState(SctpState::Closed);
  }
  // An association whose owner has not yet been told that it is up counts as unfinished too, even
  // if the handshake is done.
  bool early = state_ == SctpState::CookieWait || state_ == SctpState::CookieEchoed ||
               (state_ != SctpState::Closed && !upNotified_);
  if (state_ != SctpState::Closed && !early) {
    if (state_ == SctpState::Established) {
      setState(SctpState::ShutdownPending);
      log(1, "Changing state to %s", stateName(state_));
      in_.shutdownWrite();
      if (!flush) out_.discardUnsent();
      // Limits the whole close. If data or the peer's answer is still missing when it expires,
      // shutdownGuard aborts.
      guardTimer_.start(out_.shutdownRetryDelay());
      if (out_.queueEmpty()) shutdownStep();
    } else if (state_ == SctpState::ShutdownReceived) {
      guardTimer_.start(out_.shutdownRetryDelay());
      // The peer's SHUTDOWN came first and was waiting for the owner; with localShutdown_ now set,
      // shutdownStep may answer it with SHUTDOWN ACK.
      if (out_.queueEmpty()) shutdownStep();
    }
    log(2, "<= (end of shutdown)");
    return;
  }
  if (early) {
    log(1, "Changing state to %s: giving up on connection establishment",
        stateName(SctpState::Closed));
    // Before the INIT ACK there is no peer tag to address an ABORT to, so the attempt just ends.
    if (peerTag_ != 0) sendAbort("Abandoning connection attempt");
    stopTimers();
  }
  setState(SctpState::Closed);
  // Deletion is left to the timer, because the caller is still using this object.
  completeNotice_.start(0);
  initTimer_.stop();
  cookieTimer_.stop();
  log(2, "<= (end of shutdown)");
}

// Called whenever the send queue may have run empty. It moves on from just two states, pending to
// SHUTDOWN and received to SHUTDOWN ACK, and does nothing in others, so callers need not check the
// state.
void SctpIo::shutdownStep() {
  bool ack;
  if (state_ == SctpState::ShutdownReceived && localShutdown_) {
    ack = true;
    setState(SctpState::ShutdownAckSent);
  } else if (state_ == SctpState::ShutdownPending) {
    ack = false;
    guardTimer_.start(out_.shutdownRetryDelay());
    setState(SctpState::ShutdownSent);
  } else {
    return;
  }
  log(1, "Changing state to %s (no more outstanding data)", stateName(state_));
  // From here the shutdown timer detects a dead peer, using the same error count.
  heartbeatTimer_.stop();
  int delay = out_.rtoMs();
  log(2, "Resending %s in %dms", ack ? "SHUTDOWN ACK" : "SHUTDOWN", delay);
  shutdownTimer_.start(delay);
  sendShutdownPacket(ack);
}

void SctpIo::sendShutdownPacket(bool ack) {
  const char* name = ack ? "SHUTDOWN ACK" : "SHUTDOWN";
  if (transferred_) return;
  try {
    SctpPacketWriter packet(packetMtu());
    startPacket(packet);
    log(2, "-> Sending %s packet -> %u", name, peerTag_);
    if (ack) {
      writeShutdownAckChunk(packet);
    } else {
      // The SHUTDOWN chunk itself carries the cumulative TSN, so a SACK still waiting would be
      // redundant.
      in_.cancelSack();
      in_.writeShutdownChunk(packet);
    }
    log(2, "<- (end of %s packet)", name);
    send(packet);
  } catch (DgramDropException&) {
    log(1, "%s dropped", name);
  } catch (plat::Exception& e) {
    log(1, "Failed to send %s: %s", name, e.str());
    transportError(e);
  }
}

void SctpIo::shutdownRetransmit() {
  // As with heartbeats, the old count is compared, and passing the limit closes the association as
  // timed out.
  if (errorCount_++ >= kMaxErrors) {
    log(1, "Handling shutdown retransmission timer: timing out the connection");
    closeTimedOut(nullptr);
    return;
  }
  log(2, "=> Handling shutdown retransmission timer: error count <- %d", errorCount_);
  bool ack = state_ == SctpState::ShutdownAckSent;
  if (ack || state_ == SctpState::ShutdownSent) {
    // Doubles the delay up to one minute: from 1000 ms it goes to 2000, 4000, 8000, 16000, 32000
    // and then stays at 60000.
    int delay = std::min(shutdownTimer_.getInterval() * 2, kMaxShutdownDelayMs);
    log(2, "Resending %s in %dms", ack ? "SHUTDOWN ACK" : "SHUTDOWN", delay);
    shutdownTimer_.start(delay);
    sendShutdownPacket(ack);
  }
  log(2, "<= (end of shutdown retransmission timer)");
}

void SctpIo::shutdownGuard() {
  log(2, "=> Handling shutdown guard timer");
  // Data the owner asked to flush cannot be dropped silently: a clean end
  // of stream would tell the peer that it has everything.
  if (state_ == SctpState::ShutdownPending && out_.bytesBuffered() > 0)
    log(1, "Giving up on unflushed data and aborting the connection");
  sendAbort("Shutdown timed out");
  closeTimedOut("Shutdown timed out");
  log(2, "<= (end of shutdown guard timer)");
}

void SctpIo::onShutdown(SctpChunkView c) {
  // A 4-byte chunk header and the 4-byte cumulative TSN are the least that can be read.
  if (c.length < 8) {
    log(1, "Ignoring invalid SHUTDOWN");
    return;
  }
  uint32_t cumTsn = sctpU32(c.data + 4);
  log(2, "-> Received SHUTDOWN: Cumulative TSN Ack=%u", cumTsn);
  in_.cancelSack();
  switch (state_) {
    case SctpState::Established:
      setState(SctpState::ShutdownReceived);
      log(1, "Changing state to %s", stateName(state_));
      in_.shutdownWrite();
      // The peer is closing, so data that has not been sent yet is given up; data in flight still
      // has to be acknowledged before the answer goes out.
      out_.discardUnsent();
      if (upNotified_) {
        if (readWanted_)
          markReadable();
        else
          markWritable();
      } else {
        // The owner does not know of this connection yet, so it ends as a failed attempt rather
        // than an end of stream.
        closeWithError(plat::SystemException(
            systemError("Received SHUTDOWN during establishment", ECONNRESET)));
        return;
      }
      break;
    case SctpState::ShutdownPending:
      // With localShutdown_ already set, the shutdownStep at the end of this method answers with
      // SHUTDOWN ACK as soon as the queue is empty, and our own SHUTDOWN is skipped.
      setState(SctpState::ShutdownReceived);
      log(1, "Changing state to %s (simultaneous close, SHUTDOWN not sent)", stateName(state_));
      out_.discardUnsent();
      break;
    case SctpState::ShutdownSent:
      // Both sides have sent SHUTDOWN. Our queue was empty before ours went out, so the answer can
      // be sent right here.
      setState(SctpState::ShutdownAckSent);
      log(1, "Changing state to %s (simultaneous close)", stateName(state_));
      log(2, "Resending SHUTDOWN ACK in %dms", out_.rtoMs());
      shutdownTimer_.start(out_.rtoMs());
      if (!transferred_) {
        try {
          SctpPacketWriter packet(packetMtu());
          startPacket(packet);
          writeShutdownAckChunk(packet);
          log(2, "Sending SHUTDOWN ACK packet -> %u", peerTag_);
          send(packet);
        } catch (DgramDropException&) {
          log(1, "SHUTDOWN ACK dropped");
        } catch (plat::Exception& e) {
          log(1, "Failed to send SHUTDOWN ACK: %s", e.str());
          transportError(e);
          // transportError has closed the association, so the acknowledgement must not be
          // processed any more.
          return;
        }
      }
      break;
    default:
      log(2, "Processed SHUTDOWN acknowledgement only");
      break;
  }
  // The SHUTDOWN also acknowledges our data and may empty the queue. If the peer closed first and
  // the owner has not called shutdown, shutdownStep does nothing and the association waits for the
  // owner.
  out_.handleShutdownTsn(cumTsn);
  if (out_.queueEmpty()) shutdownStep();
  log(2, "<- (end of SHUTDOWN)");
}

void SctpIo::onShutdownAck() {
  log(2, "-> Received SHUTDOWN ACK");
  bool simultaneous = state_ == SctpState::ShutdownAckSent;
  if (state_ == SctpState::ShutdownSent) in_.cancelSack();
  setState(SctpState::Closed);
  log(1, "Changing state to %s%s", stateName(state_), simultaneous ? " (simultaneous close)" : "");
  if (!transferred_) {
    try {
      SctpPacketWriter packet(packetMtu());
      startPacket(packet);
      // Sent once and not repeated, as this side keeps no state for it. The peer resends its
      // SHUTDOWN ACK on its own timer if this is lost.
      writeShutdownCompleteChunk(packet);
      log(2, "Sending SHUTDOWN COMPLETE packet -> %u", peerTag_);
      send(packet);
    } catch (plat::Exception& e) {
      log(1, "Failed to send SHUTDOWN COMPLETE: %s", e.str());
    }
  }
  stopTimers();
  // receivePacket is still on the stack and reads members after this returns, so the object is
  // deleted later, from the timer.
  completeNotice_.start(0);
}

void SctpIo::onShutdownComplete() {
  log(2, "-> Received SHUTDOWN COMPLETE");
  setState(SctpState::Closed);
  log(1, "Changing state to %s", stateName(state_));
  stopTimers();
  completeNotice_.start(0);
}

void SctpIo::onAbort(SctpChunkView c) {
  log(1, "-> Received ABORT");
  std::string causes = errorCausesText(c);
  // The number makes it look like a reset connection to the owner, while the text gives the causes
  // that the peer stated.
  plat::SystemException e(systemError("", ECONNRESET));
  e.setText(plat::String::format("Connection aborted by peer (%s)", causes.c_str()).c_str());
  closeWithError(e);
}

void SctpIo::sendUnrecognized(SctpChunkView c) {
  try {
    SctpPacketWriter packet(packetMtu());
    startPacket(packet);
    writeErrorUnrecognizedChunk(packet, c);
    log(1, "Sending ERROR packet -> %u: Unrecognized Chunk Type", peerTag_);
    send(packet);
  } catch (DgramDropException&) {
    log(1, "ERROR dropped");
  } catch (plat::Exception& e) {
    log(1, "Failed to send ERROR: %s", e.str());
    // This may close the association, which is why dispatch looks at state_ again after calling
    // here.
    transportError(e);
  }
}

void SctpIo::sendCookieWhileShuttingDown() {
  try {
    SctpPacketWriter packet(packetMtu());
    startPacket(packet);
    writeErrorCookieWhileShuttingDown(packet);
    log(1, "Sending ERROR packet -> %u: Cookie Received While Shutting Down", peerTag_);
    send(packet);
  } catch (plat::Exception& e) {
    log(1, "Failed to send ERROR: %s", e.str());
  }
}

// Silences the protocol timers but deliberately not the three notices: the closing paths rely on
// completeNotice_ or an error notice still firing afterwards.
void SctpIo::stopTimers() {
  initTimer_.stop();
  cookieTimer_.stop();
  shutdownTimer_.stop();
  guardTimer_.stop();
  heartbeatTimer_.stop();
  in_.cancelSack();
  out_.stopTimers();
}

// Common end for each failure. If the owner knows the connection and has not closed it, it is
// woken so that its next read or write meets the error, and deletion waits for its shutdown call.
// Otherwise the completion notice is armed at once.
void SctpIo::closeWithError(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  log(1, "Changing state to %s: error <- %s", stateName(SctpState::Closed), text);
  // Copied because e is often a temporary of the caller, while the error is needed until the owner
  // has seen it.
  error_ = copyError(e);
  in_.setError(*error_);
  // Worked out before the state becomes Closed below, since it depends on the state in which the
  // failure struck.
  bool ownerMustSee = !localShutdown_ && upNotified_ && state_ != SctpState::Closed &&
                      state_ != SctpState::CookieWait && state_ != SctpState::CookieEchoed;
  if (ownerMustSee) {
    if (readWanted_)
      readableNotice_.start(0);
    else
      writableNotice_.start(0);
  } else {
    completeNotice_.start(0);
    readableNotice_.stop();
    writableNotice_.stop();
  }
  setState(SctpState::Closed);
  stopTimers();
}

void SctpIo::closeTimedOut(const char* text) {
  closeWithError(systemError(text ? text : strerror(ETIMEDOUT), ETIMEDOUT));
}

void SctpIo::failTimedOut() {
  closeTimedOut(nullptr);
}

void SctpIo::rethrowError() {
  if (!error_) return;
  // Throws by the real type, so that the owner can still catch a system error with its number.
  if (auto* se = dynamic_cast<const plat::SystemException*>(error_.get())) throw *se;
  throw plat::Exception(*error_);
}

void SctpIo::transportError(const plat::Exception& e) {
  // Keeps the first error: one that follows while the association is already closed must not
  // replace it or trigger another close.
  if (state_ == SctpState::Closed) return;
  // This kind of error asks for the peer to be told, which is possible only once its tag is known.
  // sendAbort swallows its own errors, so it cannot lead back here.
  if (dynamic_cast<const DgramAbortException*>(&e) && peerTag_ != 0) sendAbort(e.str());
  std::unique_ptr<plat::Exception> copy = copyError(e);
  copy->setText(plat::String::format("Transport error: %s", e.str()).c_str());
  closeWithError(*copy);
}

void SctpIo::receiveError(const plat::Exception& e) {
  // It concerns the size of a packet and not the path as a whole, so the association goes on.
  if (dynamic_cast<const DgramFragException*>(&e)) {
    log(1, "Reading packet failed, error: %s", e.str());
    return;
  }
  transportError(e);
}

void SctpIo::shutdownComplete() {
  sctpIoLog().debug("shutdown complete %p", static_cast<void*>(this));
  // The handler is absent if shutdown was called without tellHandler. An exception from it is
  // caught so that the delete below is still reached.
  if (handler_) {
    try {
      handler_->ioShutdown(this);
    } catch (plat::Exception& e) {
      sctpIoLog().error("Shutdown error: %s", e.str());
    }
  }
  delete this;
}

// ---- Packets ----

void SctpIo::receivePacket(int length, const uint8_t* data) {
  // Walks the chunks of one packet. Tags are left to dispatch because the accepted tag depends on
  // the chunk type.
  if (length < kSctpCommonHeaderLen) {
    log(1, "Received a non-SCTP packet");
    return;
  }
  uint32_t tag = sctpU32(data + 4);
  if (logLevel_ >= 3)
    log(3, "=> Received packet[%d->%d,%u]", sctpU16(data), sctpU16(data + 2), tag);
  try {
    if (logLevel_ >= 3) log(3, "Processing packet for association, state=%s", stateName(state_));
    int dataChunks = 0;
    bool accepted = false, immediate = false;
    int off = kSctpCommonHeaderLen;
    Walk walk = Walk::Next;
    while (length - off >= 4) {
      int clen = sctpU16(data + off + 2);
      // A chunk's length includes its 4-byte header. Less than that would stall the walk, and more
      // than what remains would read past the packet.
      if (clen < 4 || clen > length - off) {
        log(1, "Skipping invalid chunk");
        break;
      }
      SctpChunkView c{clen, data + off};
      // Chunks start on 4-byte boundaries: a length of 17 advances by 20. If the last chunk lacks
      // its padding, off passes the end, the difference turns negative and the loop stops.
      off += sctpPadded(clen);
      walk = dispatch(c, tag, dataChunks, accepted, immediate);
      if (walk != Walk::Next) break;
    }
    // The SACK is decided once for the whole packet, after all its chunks. A handler that ended
    // the packet or closed the association must not cause one.
    if (walk != Walk::EndPacket && state_ != SctpState::Closed) {
      in_.scheduleSack(dataChunks, accepted, immediate);
      // The peer is still delivering data, so it is alive and not ready to answer; the repeat of
      // our SHUTDOWN is put off by a full timeout.
      if (accepted && state_ == SctpState::ShutdownSent) {
        log(2, "Resending SHUTDOWN in %dms", out_.rtoMs());
        shutdownTimer_.start(out_.rtoMs());
      }
    }
    if (logLevel_ >= 3) log(3, "<= (end of packet)");
  } catch (plat::Exception& e) {
    // An error in one chunk costs the rest of this packet and its SACK, but not the association.
    log(1, "<= (end of packet, processing error: %s)", e.str());
  }
}

// Admits a chunk only with the right tag in a suitable state, then runs its handler. Unsuitable
// chunks are logged and skipped, so others in the packet still count. EndWalk stops reading but
// still allows a SACK; EndPacket drops that too.
SctpIo::Walk SctpIo::dispatch(SctpChunkView c, uint32_t tag, int& dataChunks, bool& accepted,
                              bool& immediate) {
  bool own = tag == ownTag_;
  bool peerT = (c.flags() & kFlagT) && tag == peerTag_;
  SctpState s = state_;
  auto unexpected = [&] {
    log(2, "Received chunk at unexpected state: type %d", c.type());
    return Walk::Next;
  };
  // Depends on the order of the enum values, as does the transfer numbering; moving a state would
  // change what is accepted here.
  auto between = [&](SctpState lo, SctpState hi) { return s >= lo && s <= hi; };
  switch (c.type()) {
    case kSctpData: {
      // Data is still taken after our own SHUTDOWN, since the peer may have some in flight, but
      // not after the peer's, which declares that it has sent everything.
      if (!own || !between(SctpState::Established, SctpState::ShutdownSent)) return unexpected();
      dataChunks++;
      bool imm = false;
      // The compound assignment does not short-circuit, so each DATA chunk is handled even when an
      // earlier one was accepted.
      accepted |= in_.handleData(c, imm);
      immediate |= imm;
      return Walk::Next;
    }
    case kSctpInit:
      if (tag != 0 || !between(SctpState::CookieWait, SctpState::CookieEchoed)) return unexpected();
      return onInit(c);
    case kSctpInitAck:
      if (!own || s != SctpState::CookieWait) return unexpected();
      return onInitAck(c);
    case kSctpSack:
      if (!own || !(between(SctpState::Established, SctpState::ShutdownPending) ||
                    s == SctpState::ShutdownReceived))
        return unexpected();
      out_.handleSack(c);
      // Handling the SACK may have closed the association, so the state is read anew instead of
      // using s.
      if (state_ != SctpState::Closed && out_.queueEmpty()) shutdownStep();
      return Walk::Next;
    case kSctpHeartbeat:
      if (!own || s == SctpState::CookieWait || s == SctpState::Closed) return unexpected();
      onHeartbeat(c);
      return Walk::Next;
    case kSctpHeartbeatAck:
      if (!own || !between(SctpState::Established, SctpState::ShutdownAckSent)) return unexpected();
      onHeartbeatAck(c);
      return Walk::Next;
    case kSctpAbort:
      if (s == SctpState::Closed) return unexpected();
      // With the T flag the tag must equal the peer's, and that must be known: while peerTag_ is
      // 0, a packet with tag 0 would otherwise match. Without the flag our own tag is required.
      if ((c.flags() & kFlagT) ? !peerT || peerTag_ == 0 : !own) {
        log(1, "Ignoring invalid ABORT (message: %s)", errorCausesText(c).c_str());
        return Walk::Next;
      }
      onAbort(c);
      return Walk::EndPacket;
    case kSctpShutdown:
      if (!own || !between(SctpState::Established, SctpState::ShutdownReceived))
        return unexpected();
      onShutdown(c);
      return Walk::Next;
    case kSctpShutdownAck:
      if (!own || !(s == SctpState::ShutdownSent || s == SctpState::ShutdownAckSent))
        return unexpected();
      onShutdownAck();
      return Walk::Next;
    case kSctpError:
      if (s == SctpState::Closed) return unexpected();
      log(1, "Received ERROR: %s", errorCausesText(c).c_str());
      return Walk::Next;
    case kSctpCookieEcho:
      // During the handshake the tag is left for onCookieEcho to check; once established, our own
      // tag is demanded here already.
      if (between(SctpState::CookieWait, SctpState::CookieEchoed) ||
          (s == SctpState::Established && own))
        return onCookieEcho(c, tag);
      unexpected();
      if (s == SctpState::ShutdownAckSent) sendCookieWhileShuttingDown();
      return Walk::Next;
    case kSctpCookieAck:
      if (!own) return unexpected();
      return onCookieAck();
    case kSctpShutdownComplete:
      if (s != SctpState::ShutdownAckSent) return unexpected();
      if ((c.flags() & kFlagT) ? !peerT : !own) {
        log(1, "Ignoring invalid SHUTDOWN COMPLETE");
        return Walk::Next;
      }
      onShutdownComplete();
      return Walk::Next;
    case kSctpPad:
      log(3, "Received PAD: %d bytes", c.length);
      return Walk::Next;
    default:
      log(1, "Received unknown chunk: type 0x%x", c.type());
      // The top two bits of an unknown type say what to do: 0x40 asks for a report, 0x80 for going
      // on with the next chunk. So 0xC1 is reported and skipped, 0x81 skipped silently, and 0x41
      // reported with the walk ended.
      if (c.type() & 0x40) sendUnrecognized(c);
      if (state_ == SctpState::Closed) return Walk::EndPacket;
      return (c.type() & 0x80) ? Walk::Next : Walk::EndWalk;
  }
}

// ---- Transfer ----

void SctpIo::writeState(rdr::OutStream& os) {
  // Order and width of these fields are the transfer format: readState must take them back in
  // exactly this sequence, with the two streams last.
  writeFlags(os);
  os.writeU32(stateNumber(state_));
  os.writeU32(hbState_);
  os.writeU32(uint32_t(errorCount_));
  os.writeU8(upNotified_ ? 1 : 0);
  os.writeU16(localPort_);
  os.writeU16(remotePort_);
  os.writeU32(ownTag_);
  os.writeU32(peerTag_);
  os.writeU32(ownInitialTsn_);
  os.writeU32(initRetransmits_);
  os.writeU8(readWanted_ ? 1 : 0);
  in_.writeState(os);
  out_.writeState(os);
}

// Restores what writeState wrote, but starts no handshake, heartbeat or shutdown timer itself. It
// has to run before setDgram, which registers the ports read here with the switch.
void SctpIo::readState(rdr::InStream& is) {
  readFlags(is);
  uint32_t state = is.readU32(), hb = is.readU32(), errors = is.readU32();
  // Checked before any of the three is stored, as the values later select states in switches.
  if (state > 7 || hb > kHeartbeatOutstanding)
    throw plat::ProtocolError("Bad SCTP association state");
  state_ = stateOfNumber(state);
  hbState_ = hb;
  // Limited while still unsigned, because a huge count would turn negative as an int and postpone
  // the timeout. At the limit, the next lost answer closes the association.
  errorCount_ = int(std::min<uint32_t>(errors, kMaxErrors));
  upNotified_ = is.readU8() != 0;
  localPort_ = is.readU16();
  remotePort_ = is.readU16();
  ownTag_ = is.readU32();
  peerTag_ = is.readU32();
  ownInitialTsn_ = is.readU32();
  initRetransmits_ = is.readU32();
  readWanted_ = is.readU8() != 0;
  in_.readState(is);
  out_.readState(is);
}

void SctpIo::setDgram(const plat::SharedPtr<DgramSwitch>& sw) {
  takeSwitch(sw);
}

}  // namespace io
