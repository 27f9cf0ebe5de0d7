// How connections are made actively: an IoConnector makes one connection and
// reports to an IoConnected, exactly once and on the starting thread: either
// connected (the transport then belongs to the callback) or connectFailed.
// Deleting a connector abandons its attempt without a report.
#pragma once

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"

namespace io {

class Io;
class IoConnector;

class IoConnected {
 public:
  virtual ~IoConnected() = default;
  // The callee now owns `io`.
  virtual void connected(IoConnector* connector, Io* io) = 0;
  virtual void connectFailed(IoConnector* connector, const plat::Exception& e) = 0;
  // Progress notice of connectors that have stages.
  virtual void connectProgress(IoConnector* /*connector*/) {}
};

class IoConnector {
 public:
  IoConnector() = default;
  IoConnector(const IoConnector&) = delete;
  IoConnector& operator=(const IoConnector&) = delete;
  virtual ~IoConnector() = default;

  // Begins an asynchronous connect that reports to `callback`.
  virtual void start(IoConnected* callback) = 0;
  // Synchronous connect. Default: throws plat::Exception
  // "IoConnector::connect() not implemented".
  virtual Io* connect();
  // The connection method, plain or translated. Default "<unknown method>".
  virtual plat::String connectionType(bool localised);
};

// The base of every connector: start arms a 0 ms timer, so the connect
// begins at the next loop pass and never inside the caller's call.
class IoConnectorBase : public IoConnector, public plat::Timer::Callback {
 public:
  IoConnectorBase();
  // Disarms the start timer.
  ~IoConnectorBase() override;

  void start(IoConnected* callback) override;

 protected:
  // The real work, run from the start timer. Default: nothing.
  virtual void startConnect() {}
  // Drops any attempt in progress (a half-made transport is shut down
  // without flush and without telling a handler). Connectors call it before
  // reporting a failure.
  virtual void abortConnect() = 0;

  // With a callback: callback->connected; without: the transport is shut
  // down at once.
  void connected(Io* io);
  // With a callback: callback->connectFailed; without: nothing.
  void failed(const plat::Exception& e);

  bool handleTimeout(plat::Timer* timer) override;

  IoConnected* callback = nullptr;
  plat::Timer startTimer;
};

}  // namespace io
