// A datagram transport over one descriptor, watched by the calling thread's
// event loop while a handler is set. It keeps the maximum receive size (only
// ever raised) and the owner's attachment; subclasses send and receive.
#pragma once

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/FdHandler.h"

namespace io {

class FdManager;

class FdDgram : public Dgram, public FdHandler {
 public:
  // Runs the process-wide socket set-up and makes the descriptor
  // non-blocking (failure throws plat::SystemException "setBlocking"; an
  // owned descriptor is closed then).
  FdDgram(int fd, bool ownsFd);
  // Stops watching, then closes an owned descriptor.
  ~FdDgram() override;

  // Registers with the thread's FdManager (a thread without one is the fatal
  // assertion "fdMgr") and watches for reading while a handler is set; null
  // clears the read interest and unregisters.
  void setHandler(DgramHandler* handler) override;
  int maxRecvSize() override { return maxRecvSize_; }
  void raiseMaxRecvSize(int size) override;
  void* attachment() override { return attachment_; }
  void setAttachment(void* attachment) override { attachment_ = attachment; }

  // Calls the handler's dgramReadable; a plat::Exception from it is logged
  // ("Read error: %s") and swallowed.
  void readable() override;
  void fdManagerDestroyed() override;

 protected:
  DgramHandler* currentHandler() const noexcept { return dgramHandler; }

 private:
  FdManager* fdMgr = nullptr;
  DgramHandler* dgramHandler = nullptr;
  int maxRecvSize_ = 0;
  void* attachment_ = nullptr;
};

}  // namespace io
