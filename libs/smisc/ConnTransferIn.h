// Receives one connection on an accepted transfer socket: the descriptor,
// then the record (transport state, RFB connection state, session), and
// hands the rebuilt connection to its owner. Only a sender running as root,
// or as the server's own user outside service mode, is heard: anyone else is
// refused before a byte of its record is read. A refused or failed transfer
// never writes to the viewer, so the connection stays with its sender.
//
// The object ends itself once finished or when the socket shuts down. Log
// source "ConnTransferIn".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/rdr/ByteReader.h"

namespace io {
class SctpIo;
}
namespace svr {
class SConn;
}

namespace smisc {

class ConnTransferIn : public io::IoHandler {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // The server connection now serving the transport, or null. Throwing
    // means the transport was not taken. `peer` is empty for a local
    // (Unix-domain) connection.
    virtual svr::SConn* transferArrived(ConnTransferIn* transfer, io::Io* transport,
                                        const io::IpInfo& peer) = 0;
    virtual void transferDone(ConnTransferIn* transfer, bool quitOnClose) = 0;
    virtual void transferFailed(ConnTransferIn* transfer) = 0;
  };

  ConnTransferIn(io::Io* transferSocket, Callback* callback);

  void ioReadable(io::Io* io) override;
  void ioWritable(io::Io*) override {}
  void ioShutdown(io::Io* io) override;

  // Ends the transfer without any callback; the object is gone afterwards.
  void withdraw();

  // Whether a sender of that effective uid may hand connections over.
  static bool senderTrusted(uid_t peerUid);

 private:
  enum State { kDescriptor, kHeader, kRecord, kFinished };

  ~ConnTransferIn() override;
  void checkSender();
  void process();
  void refuse(const char* message);
  void end(bool flush);

  io::Io* sock_;
  Callback* callback_;
  State state_ = kDescriptor;
  int fd_ = -1;
  bool ownsFd_ = false;
  bool replyStarted_ = false;
  bool ending_ = false;
  io::IpInfo peer_;
  // An association rebuilt here, silent until the sender has our verdict.
  io::SctpIo* sctpIn_ = nullptr;
  std::vector<uint8_t> record_;
  rdr::ByteReader reader_;
};

}  // namespace smisc
