#include "libs/smisc/ConnTransferOut.h"

#include "kqcore/base/io/DgramWrapper.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdPassing.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "libs/smisc/ConnTransferStream.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

plat::LogSrc transferOutLog("ConnTransferOut");

constexpr uint32_t kTransferFailedReason = 13;

}  // namespace

ConnTransferOut::ConnTransferOut(io::Io* transferSocket, rfb::SConnection* conn, bool quitOnClose,
                                 int timeoutMs)
    : sock_(transferSocket), conn_(conn), quitOnClose_(quitOnClose), timer_(this) {
  registerTranslations();
  timer_.start(timeoutMs);
  sock_->setHandler(this, true);
}

ConnTransferOut::~ConnTransferOut() {
  timer_.stop();
  if (gone_) *gone_ = true;
}

void ConnTransferOut::ioWritable(io::Io*) {
  if (sent_) return;
  sent_ = true;
  send();
}

void ConnTransferOut::send() {
  io::Io* io = conn_->getIo();
  if (auto* sctp = dynamic_cast<io::SctpIo*>(io)) {
    sendSctp(sctp);
    return;
  }
  auto* fdIo = dynamic_cast<io::FdIo*>(io);
  if (!fdIo || fdIo->fd < 0 || !fdIo->fdInStream())
    throw plat::Exception(0, "Cannot transfer this type of connection");
  sendFd(fdIo);
}

void ConnTransferOut::pauseViewer() {
  // Nothing more is read from the viewer here: what it sends from now on
  // belongs to the receiver.
  io::Io* io = conn_->getIo();
  if (auto* sctp = dynamic_cast<io::SctpIo*>(io))
    viewerHandler_ = sctp->handler();
  else
    viewerHandler_ = static_cast<io::FdIo*>(io)->getHandler();
  io->setHandler(viewerHandler_, false);
  viewerPaused_ = true;
}

void ConnTransferOut::sendFd(io::FdIo* fdIo) {
  pauseViewer();
  try {
    rdr::MemOutStream record;
    record.writeU8(quitOnClose_ ? 1 : 0);
    record.writeU32(kConnTransferFdIo);
    fdIo->writeState(record);
    writeRecordRest(record);
    io::fdTransferOut(sock_, fdIo->fd);
    writeStream(record);
  } catch (plat::Exception& e) {
    failed(e.str());
  }
}

void ConnTransferOut::sendSctp(io::SctpIo* sctp) {
  // The listener's per-peer transport, below any wrapper of the association.
  io::Dgram* dgram = sctp->dgram();
  while (auto* wrapper = dynamic_cast<io::DgramWrapper*>(dgram)) dgram = wrapper->getInner();
  auto* peer = dynamic_cast<io::UdpListener::PeerDgram*>(dgram);
  if (!peer || peer->aborted() || sctp->held())
    throw plat::Exception(0, "Cannot transfer this type of connection");
  pauseViewer();
  try {
    rdr::MemOutStream record;
    record.writeU8(quitOnClose_ ? 1 : 0);
    record.writeU32(kConnTransferSctp);
    sctp->writeState(record);
    writeRecordRest(record);
    // From its connect on, the viewer's datagrams reach this socket (and,
    // through it, the receiver) rather than the listener's: the address
    // pair goes with the association.
    io::UdpDgram udp(peer->local(), true);
    transferOutLog.debug("Connecting dgram: %s", peer->remote().endpointText());
    udp.connectTo(peer->remote());
    transferOutLog.debug("Transferring dgram");
    sctp->setHeld(true);
    heldSctp_ = sctp;
    io::fdTransferOut(sock_, udp.fd);
    writeStream(record);
    // The receiver holds its own copy of the socket.
  } catch (plat::Exception& e) {
    failed(e.str());
  }
}

void ConnTransferOut::writeRecordRest(rdr::MemOutStream& record) {
  conn_->serialize(record);
  auto* session = dynamic_cast<kqauth::SSessionWithPerms*>(conn_->getSession());
  record.writeU8(session ? 1 : 0);
  if (session) session->serialize(record);
  // Refused before anything reaches the receiver.
  if (uint32_t(record.length()) > kConnTransferMaxRecord)
    throw plat::Exception(0, "Connection transfer record too large (%d bytes)", record.length());
}

void ConnTransferOut::writeStream(rdr::MemOutStream& record) {
  rdr::OutStream& os = *sock_->out;
  os.writeU32(kConnTransferMagic);
  os.writeU32(uint32_t(record.length()));
  os.writeBytes(record.data(), record.length());
  os.flush();
}

void ConnTransferOut::ioReadable(io::Io*) {
  transferOutLog.debug("readable");
  if (done_ || !sent_) {
    // A verdict is in (or nothing was sent): the socket has nothing more to
    // say; its end ends this object.
    if (done_) finish();
    return;
  }
  rdr::InStream& is = *sock_->in;
  try {
    is.setCheckpoint();
    uint32_t magic = is.readU32();
    if (magic != kConnTransferReplyMagic) throw plat::Exception(0, "Application version mismatch");
    uint8_t result = is.readU8();
    if (!result) {
      plat::String reason = is.readString8(true);
      throw plat::Exception(0, "%s", reason.c_str());
    }
    is.setCheckpoint();
    done_ = true;
    timer_.stop();
    // Accepted: the association lives on over there and lets go here
    // without a word to the viewer.
    if (heldSctp_) heldSctp_->setTransferred();
    if (auto* session = dynamic_cast<kqauth::SSessionWithPerms*>(conn_->getSession())) {
      if (conn_->getSecType()) session->setTransferredOut(true);
    }
    transferOutLog.info("Connection transferred");
    try {
      conn_->close(
          rfb::ConnClose("Transfer succeeded", "ConnTransfer", rfb::ConnClose::kTransferred));
    } catch (rfb::ConnClose&) {
      // The base close throws what it stored.
    }
    finish();
  } catch (rdr::BlockException&) {
    return;
  } catch (plat::Exception& e) {
    failed(e.str());
  }
}

void ConnTransferOut::failed(const char* message) {
  if (done_) return;
  done_ = true;
  timer_.stop();
  transferOutLog.error("Connection transfer failed: %s", message);
  keepViewer(LOC_TRANSLATE("smisc_conntransferout_failed"));
}

void ConnTransferOut::keepViewer(const char* reason) {
  resumeViewer();
  try {
    conn_->close(rfb::ConnClose(reason, "ConnTransferFailed", kTransferFailedReason));
  } catch (rfb::ConnClose&) {
  }
  finish();
}

void ConnTransferOut::finish() {
  if (!sock_ || closing_) return;
  closing_ = true;
  // Deleted once the socket reports its end.
  sock_->shutdown(false, true);
}

void ConnTransferOut::resumeViewer() {
  // The association carries on where it was: what it sent while held
  // counts as lost and goes again.
  if (heldSctp_) heldSctp_->setHeld(false);
  heldSctp_ = nullptr;
  if (!viewerPaused_) return;
  viewerPaused_ = false;
  conn_->getIo()->setHandler(viewerHandler_, true);
}

bool ConnTransferOut::handleTimeout(plat::Timer*) {
  if (done_) return false;
  done_ = true;
  keepViewer(LOC_TRANSLATE("smisc_conntransferout_timeout"));
  return false;
}

void ConnTransferOut::ioShutdown(io::Io*) {
  closing_ = true;
  // The socket ended before any verdict: the transfer failed.
  if (!done_) failed("Connection transfer socket closed");
  sock_ = nullptr;
  delete this;
}

}  // namespace smisc
