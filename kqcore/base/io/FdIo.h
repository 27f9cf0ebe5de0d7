// The transport over one non-blocking descriptor registered with the calling
// thread's event loop: an rdr::FdInStream and an rdr::FdOutStream on the
// descriptor, graceful shutdown (flush, tell the owner, delete itself) and the
// lazy-flush guard that ends a connection whose peer stops reading for
// `LazyFlushTimeout` seconds. Base of the TCP and Unix-socket transports.
//
// With a handler nothing waits for the peer: a write that finds the output
// buffer at its maximum throws rdr::OutStreamFull to the writer and the
// transport shuts down without flushing (the peer has stopped reading and
// the stream holds a broken-off message).
//
// Read and write failures never reach the event loop: they are logged ("Read
// error: %s", "Write error: %s") and the transport shuts itself down, telling
// its handler. An FdIo belongs to the thread whose loop it registered with.
#pragma once

#include "kqcore/base/io/AliveGuard.h"
#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/FdOutStream.h"

namespace plat {
class IntParameter;
}

namespace io {

class FdManager;

class FdIo : public Io,
             public plat::Timer::Callback,
             public rdr::FdOutStream::Callback,
             public FdHandler {
 public:
  // -1 sizes: the streams' defaults. With fd < 0 there are no streams.
  // nonBlocking makes the descriptor non-blocking (throws "setBlocking").
  FdIo(int fd, bool ownsFd, bool connecting, int inBufferSize = -1, int outMaxBufferSize = -1,
       bool nonBlocking = true);
  // Removes the handler, deletes the streams, closes an owned descriptor.
  ~FdIo() override;

  void setHandler(IoHandler* handler, bool wantReadable) override;
  void shutdown(bool flush, bool tellHandler) override;
  void markReadable() override;
  // "<fd%d>" unless a subclass filled `name`.
  const char* displayName() override;
  // Empty here; the socket subclasses name the ends.
  const char* peerEndpoint() override { return ""; }
  const char* peerAddress() override { return ""; }
  const char* myEndpoint() override { return ""; }
  void setTimeout(int ms) override;
  // Output is buffered and the last write to the descriptor was refused.
  bool outputBlocked() override;
  void setWipe(bool on) override;

  // The pending socket error: the stored one, else SO_ERROR (stored);
  // getsockopt failing throws plat::SystemException "getsockopt".
  int socketError();

  // Flags, then the unread input (U32 count and bytes).
  void writeState(rdr::OutStream& out);
  void readState(rdr::InStream& in);

  IoHandler* getHandler() const noexcept { return handler; }
  FdManager* getFdManager() const noexcept { return fdMgr; }
  rdr::FdInStream* fdInStream() const noexcept { return fdIn_; }
  rdr::FdOutStream* fdOutStream() const noexcept { return fdOut_; }

  // `LazyFlushTimeout` (seconds).
  static plat::IntParameter& lazyFlushTimeout();

 protected:
  bool handleTimeout(plat::Timer* timer) override;
  void writeBlocked(rdr::FdOutStream* stream, bool blocked) override;
  void writeShutdown(rdr::FdOutStream* stream) override;
  void writeFull(rdr::FdOutStream* stream) override;
  void readable() override;
  void writable() override;
  void setError(int error) override { socketError_ = error; }
  void fdManagerDestroyed() override;

  FdManager* fdMgr = nullptr;
  int socketError_ = 0;
  plat::DString name;
  IoHandler* handler = nullptr;
  plat::Timer flushTimer;
  plat::Timer shutdownTimer;
  bool readInterest = false;
  bool writeInterest = false;
  // 0 open; 1 the write side closes once drained; 2 shutting down.
  int state = 0;
  // The shutdown is completing: the loop has forgotten this transport and
  // nothing may give it interest again.
  bool finishing = false;

 private:
  void updateInterest();
  void finishShutdown();

  rdr::FdInStream* fdIn_ = nullptr;
  rdr::FdOutStream* fdOut_ = nullptr;
  AliveGuard alive_;
};

}  // namespace io
