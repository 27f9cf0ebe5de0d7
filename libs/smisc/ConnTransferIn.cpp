/*
 * Runs the receiving end of a transfer as a small state machine driven by readable events:
 * descriptor, header, record, finished. Each completed stage moves the stream's checkpoint, so
 * input that arrives in pieces is resumed and not lost. The complete record is then decoded into a
 * transport and a connection, which the callback must accept before the positive reply goes out.
 * Success and failure both end by shutting the transfer socket down, and the shutdown event
 * deletes the object.
 */
#include "libs/smisc/ConnTransferIn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdPassing.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "libs/score/ServerMode.h"
#include "libs/smisc/ConnTransferStream.h"

namespace smisc {

namespace {

plat::LogSrc transferInLog("ConnTransferIn");

// A failed query gives -1, which matches no address family, so process() refuses the descriptor.
int transferSocketDomain(int fd) {
  int domain = -1;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -1;
  return domain;
}

int transferSocketType(int fd) {
  int type = -1;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
  return type;
}

}  // namespace

ConnTransferIn::ConnTransferIn(io::Io* transferSocket, Callback* callback)
    : sock_(transferSocket), callback_(callback) {
  sock_->setHandler(this, true);
  sock_->in->setCheckpoint();
}

// The socket is still set only when withdraw() deletes the object. Its handler is removed before
// the shutdown so that no event reaches an object being destroyed.
ConnTransferIn::~ConnTransferIn() {
  if (sock_) {
    io::Io* s = sock_;
    sock_ = nullptr;
    s->setHandler(nullptr, false);
    s->shutdown(false, false);
  }
  reader_.reset();
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

// With a server running as uid 1000, uids 0 and 1000 pass outside service mode, but only 0 passes
// in service mode.
bool ConnTransferIn::senderTrusted(uid_t peerUid) {
  if (peerUid == 0) return true;
  return score::serverMode() != score::kModeService && peerUid == geteuid();
}

void ConnTransferIn::withdraw() {
  callback_ = nullptr;
  delete this;
}

// Sends its own refusal because it runs outside process(), whose error path would otherwise do so.
// Header errors get no reply at all.
void ConnTransferIn::checkSender() {
  auto* unix = dynamic_cast<os::UnixIo*>(sock_);
  if (!unix) throw plat::Exception(0, "Connection transfer: unknown sender");
  uid_t uid = os::getPeerEuid(unix);
  if (senderTrusted(uid)) return;
  plat::Exception e(0, "Connection transfer refused: untrusted sender (uid %u)", unsigned(uid));
  // Told why, though nothing it sent is read.
  refuse(e.str());
  throw e;
}

void ConnTransferIn::ioReadable(io::Io*) {
  if (state_ == kFinished) return;
  rdr::InStream& in = *sock_->in;
  try {
    if (state_ == kDescriptor) {
      // Before anything of the sender is taken.
      checkSender();
      fd_ = io::fdTransferIn(sock_, &in);
      ownsFd_ = true;
      in.setCheckpoint();
      state_ = kHeader;
    }
    if (state_ == kHeader) {
      // If only part of the eight header bytes is there, the read blocks and the next event starts
      // again at the magic.
      uint32_t magic = in.readU32();
      if (magic != kConnTransferMagic)
        throw plat::Exception(0, "Connection transfer: version mismatch");
      uint32_t length = in.readU32();
      // Checked before the buffer is allocated: a length of 0x100000 is accepted, 0x100001 is not.
      if (length > kConnTransferMaxRecord) throw plat::Exception(0, "Invalid data length");
      in.setCheckpoint();
      record_.assign(length, 0);
      if (length) reader_.init(&in, int(length), record_.data(), true);
      state_ = kRecord;
    }
    if (state_ == kRecord) {
      // The reader keeps what has arrived so far and gives no data until the record is complete.
      if (!record_.empty() && !reader_.read(false).data) return;
      in.setCheckpoint();
      // Set before processing, so that a further readable event cannot decode the record twice.
      state_ = kFinished;
      process();
      end(true);
    }
  } catch (rdr::BlockException&) {
    return;
  } catch (plat::Exception& e) {
    transferInLog.status("%s", e.str());
    state_ = kFinished;
    end(true);
  }
}

void ConnTransferIn::refuse(const char* message) {
  // Set before writing, so that a reply that breaks off halfway is not followed by a second one.
  replyStarted_ = true;
  try {
    rdr::OutStream& os = *sock_->out;
    os.writeU32(kConnTransferReplyMagic);
    os.writeU8(0);
    os.writeString8(message);
    os.flush();
  } catch (plat::Exception& e) {
    transferInLog.debug("Refusal not sent: %s", e.str());
  }
}

void ConnTransferIn::process() {
  rdr::MemInStream rec(record_.data(), int(record_.size()));
  svr::SConn* conn = nullptr;
  io::Io* transport = nullptr;
  try {
    bool quit = rec.readU8() != 0;

    int domain = transferSocketDomain(fd_);
    if (domain == AF_INET || domain == AF_INET6)
      peer_ = io::IpInfo(fd_, false);
    else if (domain != AF_UNIX)
      throw plat::Exception(0, "Rejected invalid fd");

    uint32_t type = rec.readU32();
    if (type == kConnTransferFdIo) {
      // Given away: the transport closes it, also when it cannot be made.
      ownsFd_ = false;
      os::LaunchIoPtr made = os::ioFromFd(fd_);
      auto* fdIo = dynamic_cast<io::FdIo*>(made.get());
      if (!fdIo) throw plat::Exception(0, "Rejected invalid fd");
      fdIo->readState(rec);
      transport = made.release();
    } else if (type == kConnTransferSctp) {
      if ((domain != AF_INET && domain != AF_INET6) || transferSocketType(fd_) != SOCK_DGRAM)
        throw plat::Exception(0, "Rejected invalid fd");
      ownsFd_ = false;
      plat::SharedPtr<io::UdpDgram> udp(new io::UdpDgram(fd_));
      auto* sctp = new io::SctpIo(0, 0);
      // Silent until accepted: the association still belongs to the sender,
      // and a transfer that falls through must not end it for the viewer.
      sctp->setTransferred();
      // Recorded before the state is read, so that the error path shuts the association down if
      // the record is bad.
      transport = sctp;
      plat::SharedPtr<io::PortDgramSwitch> sw(
          new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(udp), nullptr));
      sctp->readState(rec);
      sctp->setDgram(plat::SharedPtr<io::DgramSwitch>(sw));
      sctpIn_ = sctp;
    } else {
      throw plat::Exception(0, "Unknown connection type");
    }

    transferInLog.status("transferring in: %s", transport->displayName());
    transport->addFlag("connTransfer");
    io::Io* offered = transport;
    // During the call the transport belongs to the callback. If it throws, the transport comes
    // back and is shut down below; if it returns null, it is not touched here again.
    transport = nullptr;
    try {
      conn = callback_ ? callback_->transferArrived(this, offered, peer_) : nullptr;
    } catch (...) {
      transport = offered;
      throw;
    }
    if (!conn) throw plat::Exception(0, "Connection rejected");

    conn->unserialize(rec);
    if (rec.readU8()) {
      auto session = std::make_unique<sysauth::UnixSession>(rec);
      conn->setSession(std::move(session));
    }

    // From here on a failure is the new connection's own to handle, and no refusal may follow.
    replyStarted_ = true;
    rdr::OutStream& os = *sock_->out;
    os.writeU32(kConnTransferReplyMagic);
    os.writeU8(1);
    os.flush();
    // Ours now: it ends like any other association.
    if (sctpIn_) sctpIn_->setTransferred(false);
    sctpIn_ = nullptr;

    transferInLog.info("Connection transfer complete");
    conn->start();
    Callback* cb = callback_;
    // Cleared first, so that the later socket shutdown does not also report this transfer as
    // failed.
    callback_ = nullptr;
    if (cb) cb->transferDone(this, quit);
  } catch (plat::Exception& e) {
    // The viewer still belongs to the sender: close this side quietly.
    if (conn && !replyStarted_) {
      try {
        conn->close(rfb::ConnClose(e.str(), "ConnTransferFailed", rfb::ConnClose::kTransferred));
      } catch (plat::Exception&) {
      }
    } else if (conn) {
      conn->handleError(e);
    }
    if (transport) transport->shutdown(false, false);
    if (!replyStarted_) refuse(e.str());
    // Passed on to ioReadable(), which logs the error and closes the transfer socket.
    throw;
  }
}

void ConnTransferIn::end(bool flush) {
  // Lets only the first call shut the socket down. Callers touch no member afterwards, since the
  // shutdown leads to deletion.
  if (!sock_ || ending_) return;
  ending_ = true;
  sock_->shutdown(flush, true);
}

void ConnTransferIn::ioShutdown(io::Io*) {
  // Forgotten first, so that the destructor does not shut the socket down again.
  sock_ = nullptr;
  Callback* cb = callback_;
  callback_ = nullptr;
  if (cb) {
    try {
      cb->transferFailed(this);
    } catch (plat::Exception& e) {
      transferInLog.status("%s", e.str());
    }
  }
  delete this;
}

}  // namespace smisc
