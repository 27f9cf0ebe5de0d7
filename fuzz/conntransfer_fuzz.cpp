// The connection-transfer record as a receiving server reads it: a sender
// on the other end of a Unix-domain socket passes a descriptor, the header
// and the record; the receiver rebuilds the transport, the RFB connection
// and the session on a server of its own. With the first byte's bit 0
// clear the record is that of a live 4.1 viewer connection, written once by
// the project's own writers, with the rest of the input as changes (u16
// offset, u8 xor mask); with it set the rest is the record. Bit 1 passes a
// UDP socket (the SCTP form) instead of a stream socket.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz/FuzzConn.h"
#include "fuzz/FuzzServer.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdPassing.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/svr/SConn.h"
#include "libs/smisc/ConnTransferIn.h"
#include "libs/smisc/ConnTransferStream.h"

namespace {

std::string bytesOf(rdr::MemOutStream& os) {
  return std::string(reinterpret_cast<const char*>(os.data()), size_t(os.length()));
}

// The record ConnTransferOut sends for a viewer in the normal state.
std::string liveRecord(io::FdSelectManager& mgr) {
  fuzz::Server sender(mgr);
  fuzz::Pair pair;
  auto* transport = new io::FdIo(pair.near(), true, false);
  sender.server->addClient(transport);
  pair.feed(mgr, fuzz::v41Start());
  svr::SConn* conn = sender.server->findConnByIo(transport);
  if (!conn) abort();
  rdr::MemOutStream record;
  record.writeU8(0);
  record.writeU32(smisc::kConnTransferFdIo);
  transport->writeState(record);
  conn->serialize(record);
  auto* session = dynamic_cast<kqauth::SSessionWithPerms*>(conn->getSession());
  record.writeU8(session ? 1 : 0);
  if (session) session->serialize(record);
  return bytesOf(record);
}

// Adds an arriving connection to the server, as the transfer module does.
struct Receiver : smisc::ConnTransferIn::Callback {
  svr::SConn* transferArrived(smisc::ConnTransferIn*, io::Io* transport,
                              const io::IpInfo&) override {
    server->addClient(transport);
    return server->findConnByIo(transport);
  }
  void transferDone(smisc::ConnTransferIn*, bool) override { ended = true; }
  void transferFailed(smisc::ConnTransferIn*) override { ended = true; }
  svr::SServerRfb* server = nullptr;
  bool ended = false;
};

// The descriptor that travels: a stream socket, or a UDP one on loopback.
int passedDescriptor(bool udp, int& keep) {
  keep = -1;
  if (udp) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  int fds[2];
  io::makeSocketPair(SOCK_STREAM, fds);
  keep = fds[1];
  return fds[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static io::FdSelectManager* mgr = new io::FdSelectManager;
  static const std::string live = liveRecord(*mgr);
  if (size == 0) return 0;
  std::string record;
  if (data[0] & 1) {
    record.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    record = live;
    for (size_t i = 1; i + 3 <= size; i += 3)
      record[(size_t(data[i]) << 8 | data[i + 1]) % record.size()] ^= char(data[i + 2]);
  }
  rdr::MemOutStream head;
  head.writeU32(smisc::kConnTransferMagic);
  head.writeU32(uint32_t(record.size()));
  std::string rest = bytesOf(head) + record;
  {
    fuzz::Server receiving(*mgr);
    Receiver receiver;
    receiver.server = receiving.server.get();
    fuzz::Pair link;
    int keep;
    int passed = passedDescriptor(data[0] & 2, keep);
    io::fdTransferOut(link.far(), passed);
    ::close(passed);
    auto* in = new smisc::ConnTransferIn(new os::UnixIo(nullptr, link.near(), false), &receiver);
    std::string reply;
    link.feed(*mgr, rest, &reply);
    link.shutdownWrite();
    for (int pass = 0; pass < 16 && !receiver.ended; pass++) {
      mgr->processEvents(0);
      link.readAvailable(reply);
    }
    if (!receiver.ended) in->withdraw();
    if (keep >= 0) ::close(keep);
  }
  fuzz::settle(*mgr);
  return 0;
}
