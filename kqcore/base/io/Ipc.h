// One connected transport turned into calls on an owner: the base of the
// named-message channel. A non-blocking Ipc is its transport's handler and
// reports input through ipcReadable; a blocking one installs no handler (the
// owner reads synchronously). Without a transport writes go to a discarding
// stream instead of failing.
#pragma once

#include "kqcore/base/io/AliveGuard.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/NullOutStream.h"

namespace io {

class Ipc : public IoAcceptor, public IoHandler {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void ipcReadable(Ipc* ipc) = 0;
    // The connection has ended; the Ipc has already let go of its transport.
    virtual void ipcClosed(Ipc* ipc) = 0;
    // An exception ended the connection; comes before ipcClosed.
    virtual void ipcError(Ipc* ipc, const plat::Exception& e) = 0;
    // The buffered output has been written out.
    virtual void ipcWritable(Ipc* /*ipc*/) {}
  };

  // `name` prefixes the log lines.
  Ipc(const char* name, Callback* callback, bool blocking);
  // close().
  ~Ipc() override;

  // Adopts `io` (there must be none yet: fatal assertion "!io"). A failure
  // to install the handler leaves the transport with the caller and throws.
  void ioAccept(Io* io) override;
  void setBlocking(bool blocking);
  bool isBlocking() const noexcept { return blocking_; }
  // Forgets the transport and has it shut down without flush and without
  // notification.
  void close();
  // Forgets the transport without shutting it down; the caller takes it.
  Io* releaseIo();

  bool isConnected() const noexcept { return io_ != nullptr; }
  Io* getIo() const noexcept { return io_; }
  rdr::InStream* getInStream() const noexcept { return in_; }
  // The transport's output, or the discarding stream.
  rdr::OutStream* getOutStream() noexcept { return out_; }
  const char* getName() const noexcept { return name_.c_str(); }

  void ioReadable(Io* io) override;
  void ioWritable(Io* io) override;
  void ioShutdown(Io* io) override;

 private:
  void applyBlocking();
  void detach();

  plat::String name_;
  Callback* callback_;
  Io* io_ = nullptr;
  rdr::InStream* in_ = nullptr;
  rdr::OutStream* out_;
  rdr::NullOutStream discard_;
  bool blocking_;
  AliveGuard alive_;
};

}  // namespace io
