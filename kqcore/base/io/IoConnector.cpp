/*
 * Gives connectors a deferred start and their reporting: start stores the callback and arms the
 * timer, handleTimeout runs startConnect, and connected or failed passes on the outcome.
 */
#include "kqcore/base/io/IoConnector.h"

#include "kqcore/base/io/Io.h"

namespace io {

Io* IoConnector::connect() {
  throw plat::Exception("IoConnector::connect() not implemented");
}

plat::String IoConnector::connectionType(bool) {
  return plat::String("<unknown method>");
}

IoConnectorBase::IoConnectorBase() : startTimer(this) {}

IoConnectorBase::~IoConnectorBase() {
  startTimer.stop();
}

void IoConnectorBase::start(IoConnected* cb) {
  callback = cb;
  startTimer.start(0);
}

void IoConnectorBase::connected(Io* io) {
  // Without a callback the transport would have no owner, so it is ended here.
  if (callback)
    callback->connected(this, io);
  else
    io->shutdown(false, false);
}

void IoConnectorBase::failed(const plat::Exception& e) {
  if (callback) callback->connectFailed(this, e);
}

bool IoConnectorBase::handleTimeout(plat::Timer* timer) {
  if (timer == &startTimer) startConnect();
  return false;
}

}  // namespace io
