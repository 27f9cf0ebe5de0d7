/*
 * Drives one outgoing association from connect to handover or failure. io_ marks ownership: the
 * paths that give the association up clear it before they report or shut down, so a late or nested
 * callback no longer matches and returns. The switch reference is likewise dropped once the
 * attempt starts or the connector dies.
 */
#include "kqcore/base/io/SctpConnector.h"

namespace io {

SctpConnector::SctpConnector(const plat::SharedPtr<DgramSwitch>& sw, uint16_t localPort,
                             uint16_t remotePort)
    : io_(new SctpIo(localPort, remotePort)), switch_(sw) {}

SctpConnector::~SctpConnector() {
  switch_.reset();
  if (io_) {
    SctpIo* io = io_;
    io_ = nullptr;
    if (io->handler() == this) io->setHandler(nullptr, false);
    io->shutdown(false, false);
  }
  startTimer.stop();
}

void SctpConnector::cancel() {
  if (!io_) return;
  SctpIo* io = io_;
  io_ = nullptr;
  if (io->handler() == this && !tellHandler_) io->setHandler(nullptr, false);
  io->shutdown(flush_, tellHandler_);
}

void SctpConnector::startConnect() {
  if (!io_) return;
  plat::SharedPtr<DgramSwitch> sw = switch_;
  switch_.reset();
  io_->connect(sw, this);
  // A callback during connect() may already have given the association up, so io_ is tested again.
  if (io_) io_->setHandler(this, false);
}

void SctpConnector::progress(SctpIo*) {
  if (callback) callback->connectProgress(this);
}

void SctpConnector::ioWritable(Io* io) {
  if (io != io_) return;
  io_->setHandler(nullptr, true);
  SctpIo* done = io_;
  io_ = nullptr;
  connected(done);
}

void SctpConnector::ioShutdown(Io* io) {
  if (io != io_) return;
  SctpIo* failedIo = io_;
  io_ = nullptr;
  const plat::Exception* e = failedIo->storedError();
  if (e) {
    failed(*e);
  } else {
    failed(plat::Exception("Connection closed"));
  }
}

}  // namespace io
