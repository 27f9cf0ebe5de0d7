/*
 * Runs the server half on a thread that is joined to the client by a socket pair. launchServer
 * leaves the server end in serverEnd_ under handoffMutex_ and starts the thread; run takes it and
 * answers until the connection closes.
 */
#include "kqcore/base/io/IpResolverViaThread.h"

#include <sys/socket.h>
#include <unistd.h>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

constexpr int kBlockingTimeoutMs = 5000;

}  // namespace

IpResolverViaThread::~IpResolverViaThread() {
  // The connection must close first: a thread waiting in processEvents without a time limit would
  // otherwise never end, and joining it would hang. An end that no thread took is released last.
  disconnect();
  thread_.reset();
  retired_.clear();
  releaseServerEnd();
}

void IpResolverViaThread::releaseServerEnd() {
  Io* io;
  {
    plat::Lock l(handoffMutex_);
    io = serverEnd_;
    serverEnd_ = nullptr;
    handoffThread_ = nullptr;
  }
  // Never registered with a loop: deleted at once.
  if (io) io->shutdown(false, false);
}

void IpResolverViaThread::reapRetired() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->getState() >= plat::Thread::kStopped)
      it = retired_.erase(it);
    else
      ++it;
  }
}

void IpResolverViaThread::launchServer() {
  if (thread_) retired_.push_back(std::move(thread_));
  reapRetired();
  releaseServerEnd();

  int fds[2];
  makeSocketPair(SOCK_STREAM, fds);
  FdIo* client = nullptr;
  FdIo* server = nullptr;
  try {
    client = new FdIo(fds[0], true, false);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  try {
    server = new FdIo(fds[1], true, false);
  } catch (...) {
    client->shutdown(false, false);
    ::close(fds[1]);
    throw;
  }
  bool handedOver = false;
  try {
    thread_ =
        std::make_unique<plat::Thread>("IpResolveThread", static_cast<plat::ThreadRunner*>(this));
    {
      plat::Lock l(handoffMutex_);
      serverEnd_ = server;
      // Both fields are set before start, so the new thread finds its end waiting.
      handoffThread_ = thread_.get();
      handedOver = true;
    }
    thread_->start();
  } catch (...) {
    thread_.reset();
    client->shutdown(false, false);
    // After the handoff the field decides: the end is shut down here only if it is still there.
    if (handedOver)
      releaseServerEnd();
    else
      server->shutdown(false, false);
    throw;
  }
  client->setTimeout(kBlockingTimeoutMs);
  try {
    channel().ioAccept(client);
  } catch (...) {
    client->shutdown(false, false);
    throw;
  }
}

void IpResolverViaThread::run(plat::Thread* thread) {
  Io* io = nullptr;
  {
    plat::Lock l(handoffMutex_);
    // An earlier thread that gets here late does not match and leaves without taking the newer
    // connection's end.
    if (thread == handoffThread_) {
      io = serverEnd_;
      serverEnd_ = nullptr;
      handoffThread_ = nullptr;
    }
  }
  if (!io) return;
  try {
    FdSelectManager loop;
    MsgIpc channel(nullptr, "IpResolveThread");
    io->setTimeout(kBlockingTimeoutMs);
    try {
      channel.ioAccept(io);
    } catch (...) {
      io->shutdown(false, false);
      throw;
    }
    IpResolveServer server(&channel);
    while (channel.isConnected()) loop.processEvents(-1);
  } catch (plat::Exception& e) {
    log().error("IpResolveThread: %s", e.str());
  }
}

}  // namespace io
