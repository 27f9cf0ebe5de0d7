// Where the server reaches the file-transfer window: a TCP listener on
// 127.0.0.1 (ephemeral port) and an 8-byte value drawn anew for every
// announcement. The server is told both in "ftEndpoint" on the channel "Ui"
// and must send the 8 bytes first on the connection it makes; a connection
// that sends anything else is closed and listening goes on. One connection
// is admitted at a time; the value is used once. Any local account can
// connect: a connection that has not sent its 8 bytes within kKeyWaitMs is
// closed, and at most kMaxWaiting wait at once.
//
// Runs on the thread whose event loop owns the sockets. Logs on
// "FtWindowEndpoint".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/Listener.h"

namespace io {
class MsgIpc;
class TcpListener;
}  // namespace io

namespace ui {

class FtWindowEndpoint : private io::IoAcceptor {
 public:
  static constexpr int kKeyLength = 8;
  // The server sends its bytes as soon as it has connected.
  static constexpr int kKeyWaitMs = 3000;
  // A new connection past this closes the one that has waited longest: one
  // arriving now is the likeliest to be the server's, and the oldest has
  // had the longest to speak.
  static constexpr size_t kMaxWaiting = 16;
  using Key = std::array<uint8_t, kKeyLength>;

  class Callback {
   public:
    virtual ~Callback() = default;
    // The server's connection, past its 8 bytes; the callee becomes its
    // handler. Bytes after the 8 may already be buffered in io->in.
    virtual void ftConnectionAdmitted(io::Io* io) = 0;
  };

  // Listens at once; throws plat::SystemException when it cannot.
  explicit FtWindowEndpoint(Callback* callback);
  ~FtWindowEndpoint() override;
  FtWindowEndpoint(const FtWindowEndpoint&) = delete;
  FtWindowEndpoint& operator=(const FtWindowEndpoint&) = delete;

  // "127.0.0.1::PORT".
  const std::string& endpoint() const noexcept { return endpoint_; }
  // Draws a new value and writes "ftEndpoint" (endpoint, value) on `ipc`.
  void announce(io::MsgIpc& ipc);
  // The admitted connection has gone: the next one may be admitted.
  void connectionClosed() noexcept { admitted_ = false; }
  bool admitted() const noexcept { return admitted_; }

 private:
  class Pending;

  void ioAccept(io::Io* io) override;
  // Called by a pending connection as its last act: it is destroyed.
  void checked(Pending* pending, io::Io* io, bool good);
  // Forgets the pending connection and closes its transport, if any.
  void drop(Pending* pending);
  bool matches(const uint8_t* bytes) const noexcept;

  Callback* callback_;
  std::unique_ptr<io::TcpListener> listener_;
  std::string endpoint_;
  Key key_{};
  // No value is valid until the first announcement.
  bool keyValid_ = false;
  bool admitted_ = false;
  std::vector<std::unique_ptr<Pending>> pending_;
};

}  // namespace ui
