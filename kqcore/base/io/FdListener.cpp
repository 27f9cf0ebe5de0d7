#include "kqcore/base/io/FdListener.h"

#include <cerrno>
#include <exception>

#include "kqcore/base/io/FdManager.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Time.h"

namespace io {

namespace {

plat::LogSrc fdListenerLog("FdListener");

// Errors that concern only the connection being accepted; the listening
// socket is fine and the next connection may be taken at once.
bool isConnectionError(int err) {
  switch (err) {
    case ECONNABORTED:
    case ECONNRESET:
    // A connection reset while queued: its transport cannot name its peer.
    case ENOTCONN:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

FdListener::FdListener(int fd_) : FdHandler(fd_, true), pauseTimer(this) {
  initSocketUtil();
}

FdListener::~FdListener() {
  setAcceptor(nullptr);
  pauseTimer.stop();
}

void FdListener::updateInterest() {
  if (fdMgr)
    fdMgr->setInterest(this, false, false, false, accepting,
                       acceptor != nullptr && addressCallback != nullptr);
}

void FdListener::setAcceptor(IoAcceptor* a) {
  if (!acceptor && !a) return;
  if (!fdMgr) fdMgr = FdManager::current();
  PLAT_ASSERT(fdMgr);
  acceptor = a;
  fdMgr->registerHandler(this, a != nullptr);
  accepting = a != nullptr;
  updateInterest();
  if (accepting) {
    // Connections that queued while nobody listened are taken next pass.
    fdMgr->markReadable(this);
  } else {
    fdMgr = nullptr;
    pauseTimer.stop();
  }
  if (fd >= 0) {
    try {
      setFdBlocking(fd, a == nullptr);
    } catch (plat::Exception&) {
    }
  }
}

void FdListener::setAddressCallback(FdAddressChanged* callback) {
  PLAT_ASSERT(fdMgr);
  addressCallback = callback;
  updateInterest();
}

void FdListener::pauseAccepting() {
  accepting = false;
  updateInterest();
  pauseTimer.start(kPauseMs);
}

bool FdListener::waitForConnection(int timeoutMs) {
  return plat::waitFdReady(fd, false, timeoutMs);
}

void FdListener::acceptFailed(const char* what, int err) {
  fdListenerLog.error("Accept failed: %s", what);
  // A fault of the listening socket itself (or out of descriptors, memory)
  // would make every pass fail the same way: give it a rest.
  if (!isConnectionError(err) && fdMgr && acceptor) pauseAccepting();
}

void FdListener::readable() {
  if (!acceptor) return;
  Io* io;
  try {
    io = acceptConnection();
  } catch (plat::SystemException& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    acceptFailed(text, e.getErrno());
    return;
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    acceptFailed(text, 0);
    return;
  } catch (std::exception& e) {
    acceptFailed(e.what(), 0);
    return;
  }
  if (!io) return;
  io->addFlag("incoming");
  IoAcceptor* a = acceptor;
  try {
    a->ioAccept(io);
    return;
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    fdListenerLog.error("Failed to accept connection %s: %s", io->displayName(), text);
  } catch (std::exception& e) {
    fdListenerLog.error("Failed to accept connection %s: %s", io->displayName(), e.what());
  }
  io->shutdown(false, false);
}

void FdListener::addressChanged() {
  if (addressCallback) addressCallback->addressChanged(this);
}

void FdListener::fdManagerDestroyed() {
  acceptor = nullptr;
  // The manager is going: never touch it again.
  fdMgr = nullptr;
  pauseTimer.stop();
}

bool FdListener::handleTimeout(plat::Timer*) {
  accepting = acceptor != nullptr;
  updateInterest();
  if (accepting && fdMgr) fdMgr->markReadable(this);
  return false;
}

}  // namespace io
