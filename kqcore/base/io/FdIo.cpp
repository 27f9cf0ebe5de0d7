/*
 * Moves bytes between one descriptor and a handler, driven by an event loop. setHandler()
 * registers the transport and declares interest; the loop then calls readable() and writable(),
 * which pass the event on or drain buffered output. The output stream reports back through
 * writeBlocked(), writeShutdown() and writeFull(), which steer the write interest, the flush timer
 * and `state`. Once shutdown() has set state to 2 nothing here undoes it: output is flushed or
 * dropped, shutdownTimer fires, and finishShutdown() unregisters and deletes the object.
 */
#include "kqcore/base/io/FdIo.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "kqcore/base/io/FdManager.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {

namespace {

plat::LogSrc fdIoLog("FdIo");

// Bulk output (a whole-screen update) goes out in writes of this much:
// each write to a socket costs a call and a wake-up of the peer.
constexpr int kOutWindowBytes = 128 * 1024;

plat::IntParameter lazyFlushTimeoutParam(
    "LazyFlushTimeout",
    "Maximum number of seconds for which attempts should be made to flush data to an "
    "unresponsive client (maximum 49 days)",
    60, true, nullptr, 0, 2147483647);

const char* boolText(bool b) {
  return b ? "true" : "false";
}

// The limit keeps the product within an int: 2147483 s gives 2147483000 ms, while 2147484 s would
// overflow and yields 2147483647 instead.
int lazyFlushMs() {
  int s = lazyFlushTimeoutParam;
  return s > 2147483 ? 2147483647 : s * 1000;
}

}  // namespace

plat::IntParameter& FdIo::lazyFlushTimeout() {
  return lazyFlushTimeoutParam;
}

FdIo::FdIo(int fd_, bool ownsFd_, bool connecting_, int inBufferSize, int outMaxBufferSize,
           bool nonBlocking)
    : flushTimer(this), shutdownTimer(this) {
  initSocketUtil();
  connecting = connecting_;
  if (fd_ < 0) return;
  fd = fd_;
  ownsFd = ownsFd_;
  fdIn_ = new rdr::FdInStream(fd, inBufferSize);
  fdOut_ = new rdr::FdOutStream(fd, outMaxBufferSize);
  fdOut_->setWindowLimit(std::min(kOutWindowBytes, fdOut_->getMaxBufferSize()));
  fdOut_->setCallback(this);
  in = fdIn_;
  out = fdOut_;
  if (nonBlocking) {
    try {
      setFdBlocking(fd, false);
    } catch (...) {
      // A constructor that throws never runs ~FdIo(), so the streams are freed here; the completed
      // FdHandler base still closes an owned descriptor.
      delete fdIn_;
      delete fdOut_;
      in = fdIn_ = nullptr;
      out = fdOut_ = nullptr;
      throw;
    }
  }
}

FdIo::~FdIo() {
  // Comes first because setHandler() may still use both streams and the manager. The FdHandler
  // base closes the descriptor after this body.
  setHandler(nullptr, true);
  in = nullptr;
  out = nullptr;
  delete fdIn_;
  delete fdOut_;
  flushTimer.stop();
  shutdownTimer.stop();
}

void FdIo::updateInterest() {
  if (fdMgr) fdMgr->setInterest(this, readInterest, writeInterest, false, false, false);
}

void FdIo::setHandler(IoHandler* h, bool wantReadable) {
  if (!handler && !h) return;
  handler = h;
  if (!fdMgr) fdMgr = FdManager::current();
  PLAT_ASSERT(fdMgr);
  fdMgr->registerHandler(this, h != nullptr);
  if (state != 2) {
    bool r = h && wantReadable;
    // A change of handler drops a pending write interest here; markWritable() below leads to
    // writable(), whose flush asks for it again if the descriptor still refuses.
    bool w = h && connecting;
    if (r != readInterest || w != writeInterest) {
      readInterest = r;
      writeInterest = w;
      updateInterest();
    }
  }
  if (h && state != 2) {
    // The descriptor does not signal bytes already in the stream, nor a time-out set by the flush
    // timer, so the new handler is called for them by hand.
    if (wantReadable && fdIn_ && (fdIn_->nUnread() > 0 || fdIn_->isTimedOut()))
      fdMgr->markReadable(this);
    if (!connecting) fdMgr->markWritable(this);
    fdMgr->wake();
  } else if (!h) {
    flushTimer.stop();
    fdMgr = nullptr;
  }
  // A transport that is shutting down is never used blocking again: waiting
  // here for a peer that does not read would stall the loop.
  if (!fdIn_ || state == 2) return;
  fdIn_->setNonBlocking(h != nullptr);
  try {
    fdOut_->setLazy(h != nullptr);
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    fdIoLog.error("setHandler: %s", text);
  }
}

void FdIo::markReadable() {
  if (fdMgr && state != 2) fdMgr->markReadable(this);
}

void FdIo::shutdown(bool flush, bool tellHandler) {
  fdIoLog.debug("shutdown %p (fd=%d), flush %s (tellHandler %s)", static_cast<void*>(this), fd,
                boolText(flush), boolText(tellHandler));
  // Without a manager no loop can finish the job, so the object is gone when this returns,
  // whatever `flush` says.
  if (!fdMgr) {
    PLAT_ASSERT(!tellHandler);
    fdIoLog.debug("immediate shutdown %p (fd=%d)", static_cast<void*>(this), fd);
    delete this;
    return;
  }
  state = 2;
  // Always tell the manager, so that no read queued earlier reaches us.
  readInterest = writeInterest = false;
  updateInterest();
  if (!tellHandler) handler = nullptr;
  // Both ways end in the loop, not in this call: writable() flushes and starts shutdownTimer once
  // nothing is buffered, while the timer alone gives up unsent output.
  if (flush)
    fdMgr->markWritable(this);
  else
    shutdownTimer.start(0);
}

const char* FdIo::displayName() {
  if (name.empty()) name.appendf("<fd%d>", fd);
  return name.c_str();
}

void FdIo::setTimeout(int ms) {
  if (fdIn_) fdIn_->setTimeoutMs(ms);
  if (fdOut_) fdOut_->setTimeoutMs(ms);
}

bool FdIo::outputBlocked() {
  return writeInterest && fdOut_ && fdOut_->bytesBuffered() > 0;
}

void FdIo::setWipe(bool on) {
  if (fdIn_) fdIn_->setWipe(on);
  if (fdOut_) fdOut_->setWipe(on);
}

int FdIo::socketError() {
  // Reading SO_ERROR clears it in the kernel, so a nonzero value is kept for later callers.
  if (socketError_ != 0) return socketError_;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    throw plat::SystemException("getsockopt", errno);
  socketError_ = err;
  return err;
}

void FdIo::writeState(rdr::OutStream& os) {
  writeFlags(os);
  PLAT_ASSERT(fdIn_);
  fdIn_->writeUnread(os);
}

void FdIo::readState(rdr::InStream& is) {
  readFlags(is);
  PLAT_ASSERT(fdIn_);
  fdIn_->readUnread(is);
}

void FdIo::readable() {
  if (state == 2 && !handler) return;
  PLAT_ASSERT(handler);
  // The handler may delete this transport during the call; after an exception the scope tells
  // whether members may still be touched.
  AliveGuard::Scope scope(alive_);
  try {
    handler->ioReadable(this);
  } catch (rdr::BlockException&) {
  } catch (plat::Exception& e) {
    if (!scope.alive()) return;
    fdIoLog.info("Read error: %s", e.str());
    shutdown(false, true);
  }
}

// Takes one step per call: flush, else close the write side, else tell the handler, else finish
// the shutdown. After progress writeBlocked() marks the transport writable again, which brings the
// next step.
void FdIo::writable() {
  AliveGuard::Scope scope(alive_);
  try {
    connecting = false;
    if (writeInterest) {
      writeInterest = false;
      updateInterest();
    }
    if (fdOut_ && fdOut_->bytesBuffered() > 0) {
      fdOut_->flush();
    } else if (state == 1) {
      fdOut_->shutdownWrite();
      if (fdMgr) fdMgr->setWriteReady(this, false);
    } else if (state == 0) {
      PLAT_ASSERT(handler);
      handler->ioWritable(this);
    } else {
      shutdownTimer.start(0);
    }
  } catch (plat::Exception& e) {
    if (!scope.alive()) return;
    fdIoLog.info("Write error: %s", e.str());
    // A peer that went away may have said why first: that still reaches
    // the handler before the end.
    if (state != 2 && handler && readInterest) {
      readable();
      if (!scope.alive() || state == 2) return;
    }
    shutdown(false, true);
  }
}

void FdIo::writeBlocked(rdr::FdOutStream*, bool blocked) {
  // What a handler still writes while it hears of the end goes out now or
  // never: the loop is about to drop this transport for good.
  if (finishing) return;
  if (blocked) {
    if (!writeInterest) {
      writeInterest = true;
      updateInterest();
    }
    // Counted from the first blocked write without progress since the last
    // one that made some: further blocked writes must not push it back.
    if (fdMgr && !flushTimer.isArmed()) flushTimer.start(lazyFlushMs());
  } else if (fdMgr) {
    flushTimer.stop();
    fdMgr->markWritable(this);
  }
}

void FdIo::writeShutdown(rdr::FdOutStream*) {
  // A shutdown under way stays at 2, so that writable() still reaches its last branch.
  if (state == 0) state = 1;
}

void FdIo::writeFull(rdr::FdOutStream*) {
  if (state == 2 || !fdMgr) return;
  fdIoLog.info("Output full: %s takes nothing of %d bytes", displayName(),
               fdOut_ ? fdOut_->bytesBuffered() : 0);
  shutdown(false, handler != nullptr);
}

bool FdIo::handleTimeout(plat::Timer* timer) {
  if (timer == &flushTimer) {
    fdIoLog.debug("flush timer");
    if (state == 2) {
      shutdownTimer.start(0);
    } else {
      // The flag makes the handler's next read throw, and readable() turns that into a shutdown.
      // Without read interest it waits until setHandler() finds it.
      if (fdIn_) fdIn_->setTimedOut(true);
      if (readInterest && fdMgr) fdMgr->markReadable(this);
    }
    return false;
  }
  if (timer == &shutdownTimer) finishShutdown();
  return false;
}

void FdIo::finishShutdown() {
  fdIoLog.debug("shutdown complete %p (fd=%d)", static_cast<void*>(this), fd);
  FdManager* mgr = fdMgr;
  finishing = true;
  flushTimer.stop();
  readInterest = writeInterest = false;
  updateInterest();
  if (IoHandler* h = handler) {
    try {
      h->ioShutdown(this);
    } catch (plat::Exception& e) {
      fdIoLog.info("Shutdown error: %s", e.str());
    }
  }
  // The handler may have removed itself, which also forgets the manager.
  if (fdMgr) mgr = fdMgr;
  if (mgr) mgr->registerHandler(this, false);
  // With both cleared, setHandler(nullptr) in the destructor returns at once.
  handler = nullptr;
  fdMgr = nullptr;
  delete this;
}

void FdIo::fdManagerDestroyed() {
  flushTimer.stop();
  shutdownTimer.stop();
  IoHandler* h = handler;
  // Cleared before ioShutdown(), so a handler that detaches itself there does not reach the dying
  // manager.
  handler = nullptr;
  fdMgr = nullptr;
  // setHandler() compares against these, so a stale true would keep it from declaring interest on
  // another loop.
  readInterest = writeInterest = false;
  // An open transport outlives its loop without a handler; one that is shutting down must finish
  // here, as no later pass of this loop will do it.
  if (state != 2) return;
  if (h) {
    try {
      h->ioShutdown(this);
    } catch (plat::Exception& e) {
      fdIoLog.info("Shutdown error: %s", e.str());
    }
  }
  fdIoLog.debug("shutdown completed by FdManager dtor %p (fd=%d)", static_cast<void*>(this), fd);
  delete this;
}

}  // namespace io
