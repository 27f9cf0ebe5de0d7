// Sends one live connection to a running server over a connected transfer
// socket and waits for the verdict. The record is built and its size checked
// before anything goes out; the connection is given up only once the
// receiver has accepted it, so a refused or failed transfer leaves it with
// its sender, which then closes it in order ("ConnTransferFailed").
//
// An SCTP association travels with a UDP socket of its own, bound beside the
// listener's and connected to the viewer, so that the receiver takes over the
// viewer's address pair; until the verdict the association here is held
// (it sends nothing), and it is marked transferred only once accepted.
//
// The object ends itself: it is deleted when the transfer socket shuts down.
// Log source "ConnTransferOut".
#pragma once

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/Timer.h"

namespace io {
class FdIo;
class SctpIo;
}  // namespace io
namespace rdr {
class MemOutStream;
}
namespace rfb {
class SConnection;
}

namespace smisc {

class ConnTransferOut : public io::IoHandler, private plat::Timer::Callback {
 public:
  ConnTransferOut(io::Io* transferSocket, rfb::SConnection* conn, bool quitOnClose, int timeoutMs);
  ~ConnTransferOut() override;

  void ioReadable(io::Io* io) override;
  void ioWritable(io::Io* io) override;
  void ioShutdown(io::Io* io) override;

  // Set to true when this object is deleted.
  void setGoneFlag(bool* gone) noexcept { gone_ = gone; }

 private:
  bool handleTimeout(plat::Timer* timer) override;
  void send();
  void sendFd(io::FdIo* fdIo);
  void sendSctp(io::SctpIo* sctp);
  void pauseViewer();
  // The connection's state and the session; throws when too large.
  void writeRecordRest(rdr::MemOutStream& record);
  void writeStream(rdr::MemOutStream& record);
  void failed(const char* message);
  // The transfer is off: the viewer is closed in order by its sender.
  void keepViewer(const char* reason);
  void finish();
  void resumeViewer();

  io::Io* sock_;
  rfb::SConnection* conn_;
  bool quitOnClose_;
  plat::Timer timer_;
  bool sent_ = false;
  bool done_ = false;
  bool closing_ = false;
  bool viewerPaused_ = false;
  io::IoHandler* viewerHandler_ = nullptr;
  // The association held for the receiver, if the viewer came over SCTP.
  io::SctpIo* heldSctp_ = nullptr;
  bool* gone_ = nullptr;
};

}  // namespace smisc
