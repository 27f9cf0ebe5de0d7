#include "kqcore/base/io/Ipc.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc ipcLog("Ipc");

}  // namespace

Ipc::Ipc(const char* name, Callback* callback, bool blocking)
    : name_(name), callback_(callback), out_(&discard_), blocking_(blocking) {}

Ipc::~Ipc() {
  close();
}

void Ipc::applyBlocking() {
  io_->setHandler(blocking_ ? nullptr : this, true);
  // The input of a blocking channel must not be rewindable, so that a long
  // synchronous read can drop what it has consumed.
  if (io_->in) io_->in->setRewindable(!blocking_);
}

void Ipc::ioAccept(Io* io) {
  PLAT_ASSERT(!io_);
  io_ = io;
  in_ = io->in;
  out_ = io->out ? io->out : &discard_;
  try {
    applyBlocking();
  } catch (...) {
    if (!blocking_) io->setHandler(nullptr, true);
    detach();
    throw;
  }
}

void Ipc::setBlocking(bool blocking) {
  blocking_ = blocking;
  if (io_) applyBlocking();
}

void Ipc::detach() {
  io_ = nullptr;
  in_ = nullptr;
  out_ = &discard_;
}

// Shutting down without notification also removes the handler; removing it
// first would switch the transport to blocking mode and wait for the peer to
// take the pending output.
void Ipc::close() {
  if (!io_) return;
  Io* io = io_;
  detach();
  io->shutdown(false, false);
}

Io* Ipc::releaseIo() {
  Io* io = io_;
  if (io) io->setHandler(nullptr, true);
  detach();
  return io;
}

void Ipc::ioWritable(Io*) {
  callback_->ipcWritable(this);
}

void Ipc::ioReadable(Io*) {
  AliveGuard::Scope scope(alive_);
  try {
    callback_->ipcReadable(this);
  } catch (rdr::BlockException&) {
  } catch (plat::Exception& e) {
    if (!scope.alive()) return;
    ipcLog.debug("%s: %s", name_.c_str(), e.str());
    callback_->ipcError(this, e);
    if (!scope.alive() || !io_) return;
    close();
    callback_->ipcClosed(this);
  }
}

void Ipc::ioShutdown(Io* io) {
  if (io != io_) return;
  io->setHandler(nullptr, true);
  detach();
  callback_->ipcClosed(this);
}

}  // namespace io
