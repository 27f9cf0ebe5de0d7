#include "kqcore/base/io/MsgIpc.h"

#include <cstring>
#include <vector>

#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc logSrc("Ipc");

const char* const kBadMsg = "badMsg";

}  // namespace

// ---- Reader ----

MsgIpc::Reader::~Reader() {
  if (ipc) ipc->removeReader(this);
}

void MsgIpc::Reader::ipcDestroyed(MsgIpc* m) {
  if (ipc == m) ipc = nullptr;
}

// ---- MsgIpc ----

MsgIpc::MsgIpc(Callback* callback, const char* name, bool blocking, bool logDiscards)
    : ipc_(name, this, blocking), callback_(callback), logDiscards_(logDiscards) {
  detachStreams();
  state_.stateFn = &MsgIpc::stateStart;
}

MsgIpc::~MsgIpc() {
  while (!readers_.empty()) {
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
  in_.setUnderlying(nullptr);
  out_.setUnderlying(ipc_.getOutStream());
}

void MsgIpc::ioAccept(Io* io) {
  ipc_.ioAccept(io);
  attachStreams();
  hasCurrent_ = false;
  state_.stateFn = &MsgIpc::stateStart;
  notifyReaders();
}

void MsgIpc::notifyReaders() {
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
    it->second = reader;
    return;
  }
  readers_.emplace(plat::String(name), reader);
}

void MsgIpc::eraseEntry(ReaderMap::iterator it) {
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
  if (callback_ && !callback_->isMsgAllowed(this, name, true)) {
    logSrc.info("%s: Message '%s' not currently allowed", getName(), name);
    throw plat::Exception("MsgIpc::writeMsg: Message not currently allowed");
  }
  if (logDiscards_ && !isConnected()) logSrc.debug("%s: Discarding message '%s'", getName(), name);
  out_.startMsg();
  out_.writeString8(name);
  return out_;
}

void MsgIpc::close(bool tellCallback) {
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
  skipRest();
  Io* io = ipc_.releaseIo();
  detachStreams();
  hasCurrent_ = false;
  state_.stateFn = nullptr;
  return io;
}

// ---- Reading states ----

bool MsgIpc::stateStart() {
  if (!in_.startMsg(false)) return false;
  state_.stateFn = &MsgIpc::stateName;
  return true;
}

bool MsgIpc::stateName() {
  lastName_ = in_.readString8(true);
  if (lastName_.isNull()) lastName_ = plat::String("");
  const char* name = lastName_.c_str();
  if (!expectedName_.isNull() && std::strcmp(name, expectedName_.c_str()) != 0 &&
      std::strcmp(name, kBadMsg) != 0)
    throw plat::Exception(0, "MsgIpc: expected message %s, got %s", expectedName_.c_str(), name);
  auto it = readers_.find(name);
  if (it != readers_.end()) {
    current_ = it;
    hasCurrent_ = true;
    state_.stateFn = &MsgIpc::stateDispatch;
    return true;
  }
  if (std::strcmp(name, kBadMsg) == 0) {
    plat::String reported = in_.readString8(true);
    logSrc.info("%s: Peer reports bad msg name '%s'", getName(), reported.c_str());
    throw plat::Exception(0, "MsgIpc: expected message %s, peer reports bad msg name '%s'",
                          expectedName_.isNull() ? "<null>" : expectedName_.c_str(),
                          reported.c_str());
  }
  if (replyBadMsg_) {
    rdr::FramedOutStream& o = writeMsg(kBadMsg);
    o.writeString8(name);
    o.endMsg(true);
    state_.stateFn = &MsgIpc::stateSkip;
    return true;
  }
  logSrc.info("%s: Bad msg name '%s'", getName(), name);
  state_.stateFn = &MsgIpc::stateSkip;
  if (closeOnGarbageName_ && static_cast<signed char>(name[0]) <= 0x40) {
    AliveGuard::Scope scope(alive_);
    close(true);
    if (!scope.alive()) return false;
  }
  return true;
}

bool MsgIpc::stateDispatch() {
  if (callback_ && !callback_->isMsgAllowed(this, lastName_.c_str(), false)) {
    logSrc.info("%s: Message '%s' not currently allowed", getName(), lastName_.c_str());
    hasCurrent_ = false;
    state_.stateFn = &MsgIpc::stateSkip;
    return true;
  }
  Reader* reader = current_->second;
  AliveGuard::Scope scope(alive_);
  bool done = reader->readMsg(lastName_.c_str(), in_, this);
  if (!scope.alive()) return false;
  // A reader that removed itself has its message skipped now, not when more
  // data happens to arrive.
  if (!done) return state_.stateFn != &MsgIpc::stateDispatch && state_.stateFn;
  hasCurrent_ = false;
  state_.stateFn = &MsgIpc::stateSkip;
  return true;
}

bool MsgIpc::stateSkip() {
  skipRest();
  state_.stateFn = &MsgIpc::stateStart;
  return true;
}

// ---- Driving the states ----

void MsgIpc::ipcReadable(Ipc*) {
  AliveGuard::Scope scope(alive_);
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

void MsgIpc::readMessage(const char* expectedName) {
  if (state_.stateFn != &MsgIpc::stateStart)
    throw plat::Exception("MsgIpc::readMessage: not in state startMsg");
  expectedName_ = plat::String(expectedName);
  AliveGuard::Scope scope(alive_);
  try {
    do {
      if (!in_.getUnderlying() || !state_.stateFn) throw rdr::EndOfStream();
      state_.step(this, &in_);
      if (!scope.alive()) return;
    } while (state_.stateFn != &MsgIpc::stateStart);
  } catch (plat::Exception& e) {
    if (!scope.alive()) throw;
    logSrc.info("%s: %s", getName(), e.str());
    bool skipped = true;
    if (in_.inMessage()) {
      try {
        skipRest();
      } catch (plat::Exception& e2) {
        logSrc.error("%s: skip error: %s", getName(), e2.str());
        skipped = false;
      }
    }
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
    if (std::strcmp(lastName_.c_str(), name) == 0 && getReader(name)) return;
  }
}

void MsgIpc::readUntilEnd() {
  try {
    for (;;) readMessage(nullptr);
  } catch (rdr::EndOfStream&) {
  }
}

}  // namespace io
