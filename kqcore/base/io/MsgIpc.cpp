/*
 * Turns framed input into calls on the readers registered by message name, and frames what is
 * written. When the transport has input, ipcReadable steps through start, name, dispatch and skip
 * until a state wants more data; readMessage drives the same states for one message on a blocking
 * channel. Both loops stop when the input is detached or stateFn is null, which is how closing
 * ends them. current_ and lastFound_ point into readers_, so removal from a live channel goes
 * through eraseEntry. A reader may destroy the channel while it is being called, hence the
 * AliveGuard scopes.
 */
#include "kqcore/base/io/MsgIpc.h"

#include <cstring>
#include <vector>

#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc msgIpcLog("Ipc");

const char* const kBadMsg = "badMsg";

}  // namespace

// ---- Reader ----

MsgIpc::Reader::~Reader() {
  // Only the channel stored in ipc is left; a reader registered with further channels has to leave
  // those itself.
  if (ipc) ipc->removeReader(this);
}

void MsgIpc::Reader::ipcDestroyed(MsgIpc* m) {
  // Cleared so that ~Reader does not call into a channel that no longer exists.
  if (ipc == m) ipc = nullptr;
}

// ---- MsgIpc ----

MsgIpc::MsgIpc(Callback* callback, const char* name, bool blocking, bool logDiscards)
    : ipc_(name, this, blocking), callback_(callback), logDiscards_(logDiscards) {
  // Gives out_ a stream from the start, so that writeMsg can be used before a transport has come.
  detachStreams();
  state_.stateFn = &MsgIpc::stateStart;
}

MsgIpc::~MsgIpc() {
  hasLastFound_ = false;
  while (!readers_.empty()) {
    // The map is read afresh on each pass because the call below may change it. A reader's names
    // are gone before it is told, so it hears of the end once, even when it served several.
    Reader* r = readers_.begin()->second;
    for (auto it = readers_.begin(); it != readers_.end();) {
      if (it->second == r)
        it = readers_.erase(it);
      else
        ++it;
    }
    r->ipcDestroyed(this);
  }
  hasCurrent_ = false;
  // The Ipc member closes the transport; the streams must not point at it.
  detachStreams();
}

void MsgIpc::attachStreams() {
  in_.setUnderlying(ipc_.getInStream());
  out_.setUnderlying(ipc_.getOutStream());
}

void MsgIpc::detachStreams() {
  // A null input is what ipcReadable and readMessage test for before they step.
  in_.setUnderlying(nullptr);
  out_.setUnderlying(ipc_.getOutStream());
}

void MsgIpc::ioAccept(Io* io) {
  // First, since attachStreams asks ipc_ for the streams of the new transport.
  ipc_.ioAccept(io);
  if (wipe_) io->setWipe(true);
  attachStreams();
  hasCurrent_ = false;
  state_.stateFn = &MsgIpc::stateStart;
  // Last, because a reader may close or destroy the channel from its callback.
  notifyReaders();
}

void MsgIpc::setWipe(bool on) {
  wipe_ = on;
  if (Io* io = getIo()) io->setWipe(on);
}

void MsgIpc::notifyReaders() {
  // Copied out of the map because a reader may add or remove entries while it is told. The copied
  // pointers are only compared until the map confirms them, so one that has left is not called.
  std::vector<Reader*> distinct;
  for (auto& [name, r] : readers_) {
    bool seen = false;
    for (Reader* d : distinct) seen = seen || d == r;
    if (!seen) distinct.push_back(r);
  }
  AliveGuard::Scope scope(alive_);
  for (Reader* r : distinct) {
    // A reader told earlier may have removed (or destroyed) this one.
    bool still = false;
    for (auto& [name, reg] : readers_) still = still || reg == r;
    if (still) r->ipcStateChanged(this);
    if (!scope.alive()) return;
  }
}

void MsgIpc::addReader(const char* name, Reader* reader) {
  auto it = readers_.find(name);
  if (it != readers_.end()) {
    // A different reader must not take over a message in the middle.
    if (hasCurrent_ && it == current_ && it->second != reader) {
      hasCurrent_ = false;
      state_.stateFn = &MsgIpc::stateSkip;
    }
    // Replaced in place: the map node stays, so current_ and lastFound_ remain valid iterators.
    it->second = reader;
    return;
  }
  readers_.emplace(plat::String(name), reader);
}

void MsgIpc::eraseEntry(ReaderMap::iterator it) {
  // Forgotten before the node goes, or findReader would compare against an erased entry.
  if (hasLastFound_ && it == lastFound_) hasLastFound_ = false;
  if (hasCurrent_ && it == current_) {
    hasCurrent_ = false;
    state_.stateFn = &MsgIpc::stateSkip;
  }
  readers_.erase(it);
}

void MsgIpc::removeReader(Reader* reader) {
  for (auto it = readers_.begin(); it != readers_.end();) {
    auto next = std::next(it);
    if (it->second == reader) eraseEntry(it);
    it = next;
  }
}

void MsgIpc::removeReader(const char* name) {
  auto it = readers_.find(name);
  if (it != readers_.end()) eraseEntry(it);
}

MsgIpc::Reader* MsgIpc::getReader(const char* name) const {
  auto it = readers_.find(name);
  return it == readers_.end() ? nullptr : it->second;
}

rdr::FramedOutStream& MsgIpc::writeMsg(const char* name) {
  // Asked before startMsg, so that a refusal leaves no half-written frame behind.
  if (callback_ && !callback_->isMsgAllowed(this, name, true)) {
    msgIpcLog.info("%s: Message '%s' not currently allowed", getName(), name);
    throw plat::Exception("MsgIpc::writeMsg: Message not currently allowed");
  }
  if (logDiscards_ && !isConnected())
    msgIpcLog.debug("%s: Discarding message '%s'", getName(), name);
  out_.startMsg();
  out_.writeString8(name);
  return out_;
}

void MsgIpc::close(bool tellCallback) {
  // Remembered before ipc_.close(), so that closing an unconnected channel tells nobody.
  bool wasConnected = isConnected();
  ipc_.close();
  detachStreams();
  hasCurrent_ = false;
  state_.stateFn = nullptr;
  if (!wasConnected) return;
  AliveGuard::Scope scope(alive_);
  notifyReaders();
  if (!scope.alive()) return;
  if (tellCallback && callback_) callback_->ipcClosed(this);
}

void MsgIpc::skipRest() {
  if (in_.inMessage()) {
    in_.skipMsg();
    in_.endMsg();
  }
}

Io* MsgIpc::releaseIo() {
  // Done while the input is still attached, so that the next owner of the transport starts at a
  // message boundary.
  skipRest();
  Io* io = ipc_.releaseIo();
  detachStreams();
  hasCurrent_ = false;
  state_.stateFn = nullptr;
  return io;
}

// ---- Reading states ----

// A message whose bytes have all arrived runs through every state in one
// step: each state goes straight on to the next, and a checkpoint is set
// only where a later state may rewind to (just after the name).

bool MsgIpc::stateStart() {
  if (!in_.startMsg(false)) return false;
  state_.stateFn = &MsgIpc::stateName;
  return stateName();
}

void MsgIpc::readName() {
  // Fast path: the whole name is in the window and plain ASCII, so it is
  // copied into the reused buffer without allocating.
  const uint8_t* p = in_.getPtr();
  int avail = int(in_.getEnd() - p);
  // The length byte itself counts too: for "abc" p[0] is 3 and avail must be at least 4.
  if (avail > 0 && avail > int(p[0])) {
    int len = p[0];
    if (lastName_.capacity() <= len) lastName_.reserve(len + 1);
    char* out = lastName_.data();
    uint8_t high = 0;
    for (int i = 0; i < len; i++) {
      out[i] = char(p[1 + i]);
      high |= p[1 + i];
    }
    out[len] = '\0';
    in_.setptr(p + 1 + len);
    if (high & 0x80) lastName_.makeValidUtf8();
    return;
  }
  plat::String name = in_.readString8(true);
  lastName_.clear();
  lastName_.append(name.c_str());
}

MsgIpc::ReaderMap::iterator MsgIpc::findReader(const char* name) {
  // Runs of one name are common: the entry found last is tried first.
  size_t len = std::strlen(name);
  // Equal lengths also keep memcmp within the stored key.
  if (hasLastFound_ && len == lastFoundLength_ &&
      std::memcmp(lastFound_->first.c_str(), name, len) == 0)
    return lastFound_;
  auto it = readers_.find(name);
  if (it != readers_.end()) {
    lastFound_ = it;
    lastFoundLength_ = len;
    hasLastFound_ = true;
  }
  return it;
}

bool MsgIpc::stateName() {
  readName();
  const char* name = lastName_.c_str();
  // badMsg passes this check so that the peer's refusal is reported below together with the name
  // it rejected.
  if (!expectedName_.isNull() && std::strcmp(name, expectedName_.c_str()) != 0 &&
      std::strcmp(name, kBadMsg) != 0)
    throw plat::Exception(0, "MsgIpc: expected message %s, got %s", expectedName_.c_str(), name);
  auto it = findReader(name);
  // A reader registered for badMsg wins over the built-in handling below.
  if (it != readers_.end()) {
    current_ = it;
    hasCurrent_ = true;
    frameArrived_ = false;
    state_.stateFn = &MsgIpc::stateDispatch;
    in_.setCheckpoint();
    return stateDispatch();
  }
  if (std::strcmp(name, kBadMsg) == 0) {
    plat::String reported = in_.readString8(true);
    msgIpcLog.info("%s: Peer reports bad msg name '%s'", getName(), reported.c_str());
    throw plat::Exception(0, "MsgIpc: expected message %s, peer reports bad msg name '%s'",
                          expectedName_.isNull() ? "<null>" : expectedName_.c_str(),
                          reported.c_str());
  }
  // Returns before the garbage check, so a channel that replies does not close on such a name.
  if (replyBadMsg_) {
    rdr::FramedOutStream& o = writeMsg(kBadMsg);
    o.writeString8(name);
    o.endMsg(true);
    state_.stateFn = &MsgIpc::stateSkip;
    return true;
  }
  msgIpcLog.info("%s: Bad msg name '%s'", getName(), name);
  state_.stateFn = &MsgIpc::stateSkip;
  // As signed bytes, 'A' (0x41) passes, while '@' (0x40), digits, the terminator of an empty name
  // and bytes from 0x80 up, which are negative, close the channel.
  if (closeOnGarbageName_ && static_cast<signed char>(name[0]) <= 0x40) {
    AliveGuard::Scope scope(alive_);
    close(true);
    if (!scope.alive()) return false;
  }
  return true;
}

bool MsgIpc::stateDispatch() {
  // Asked until it succeeds once per message; later calls for the same message go straight to the
  // reader.
  if (wholeFrames_ && !frameArrived_) {
    if (!in_.frameArrived()) return false;
    frameArrived_ = true;
  }
  if (callback_ && !callback_->isMsgAllowed(this, lastName_.c_str(), false)) {
    msgIpcLog.info("%s: Message '%s' not currently allowed", getName(), lastName_.c_str());
    hasCurrent_ = false;
    state_.stateFn = &MsgIpc::stateSkip;
    return true;
  }
  Reader* reader = current_->second;
  AliveGuard::Scope scope(alive_);
  // False with the state unchanged waits for more data, false after a close stops, and false after
  // eraseEntry has set stateSkip goes on at once.
  bool done = reader->readMsg(lastName_.c_str(), in_, this);
  if (!scope.alive()) return false;
  // A reader that removed itself has its message skipped now, not when more
  // data happens to arrive.
  if (!done) return state_.stateFn != &MsgIpc::stateDispatch && state_.stateFn;
  // A reader that closed, released or re-armed the channel has set the state.
  bool untouched = state_.stateFn == &MsgIpc::stateDispatch;
  hasCurrent_ = false;
  state_.stateFn = &MsgIpc::stateSkip;
  // Skipping may rewind to the checkpoint after the name when the rest of
  // the body has not arrived; the skip state then runs again from there.
  return untouched ? stateSkip() : true;
}

bool MsgIpc::stateSkip() {
  skipRest();
  // Reached only when the body is gone; if skipRest throws for lack of data, the state stays and
  // runs again.
  state_.stateFn = &MsgIpc::stateStart;
  return true;
}

// ---- Driving the states ----

void MsgIpc::ipcReadable(Ipc*) {
  AliveGuard::Scope scope(alive_);
  // alive() comes first because the other tests read members. Several buffered messages are
  // handled in one call.
  while (scope.alive() && in_.getUnderlying() && state_.stateFn && state_.step(this, &in_)) {
  }
}

void MsgIpc::ipcClosed(Ipc*) {
  detachStreams();
  hasCurrent_ = false;
  AliveGuard::Scope scope(alive_);
  notifyReaders();
  if (!scope.alive()) return;
  if (callback_) callback_->ipcClosed(this);
}

void MsgIpc::ipcError(Ipc*, const plat::Exception& e) {
  if (callback_) callback_->ipcError(this, e);
}

void MsgIpc::ipcWritable(Ipc*) {
  if (callback_) callback_->ipcWritable(this);
}

void MsgIpc::readMessage(const char* expectedName) {
  if (state_.stateFn != &MsgIpc::stateStart)
    throw plat::Exception("MsgIpc::readMessage: not in state startMsg");
  expectedName_ = plat::String(expectedName);
  AliveGuard::Scope scope(alive_);
  try {
    // The state is stateStart on entry too, so the test comes after the step; back at stateStart,
    // the message and its skipped rest are done.
    do {
      if (!in_.getUnderlying() || !state_.stateFn) throw rdr::EndOfStream();
      state_.step(this, &in_);
      if (!scope.alive()) return;
    } while (state_.stateFn != &MsgIpc::stateStart);
  } catch (plat::Exception& e) {
    if (!scope.alive()) throw;
    msgIpcLog.info("%s: %s", getName(), e.str());
    bool skipped = true;
    // A refused name leaves its body unread; skipping it lets the next readMessage begin at the
    // next message.
    if (in_.inMessage()) {
      try {
        skipRest();
      } catch (plat::Exception& e2) {
        msgIpcLog.error("%s: skip error: %s", getName(), e2.str());
        skipped = false;
      }
    }
    // After a failed skip the state stays as it is, so the next readMessage refuses to start in
    // mid-message.
    if (skipped) {
      hasCurrent_ = false;
      if (in_.getUnderlying()) state_.stateFn = &MsgIpc::stateStart;
    }
    expectedName_ = plat::String();
    throw;
  }
  expectedName_ = plat::String();
}

void MsgIpc::waitForMsg(const char* name) {
  for (;;) {
    readMessage(nullptr);
    // Without a reader the message was merely skipped, which does not count as handled.
    if (std::strcmp(lastName_.c_str(), name) == 0 && getReader(name)) return;
  }
}

void MsgIpc::readUntilEnd() {
  try {
    // Other failures, such as a peer's badMsg, do reach the caller.
    for (;;) readMessage(nullptr);
  } catch (rdr::EndOfStream&) {
  }
}

}  // namespace io
