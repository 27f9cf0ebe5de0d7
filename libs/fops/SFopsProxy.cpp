/*
 * Carries bytes both ways between one viewer connection and its helper's channel. Towards the
 * helper a payload is streamed as room allows, its message staying open between calls; towards the
 * viewer a body is gathered in reply_ until it is whole. The owner must call resetStream()
 * whenever the helper changes, or the next payload would be taken as the rest of an old message.
 */
#include "libs/fops/SFopsProxy.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "kqcore/libs/svr/SConn.h"
#include "libs/fops/FopsLog.h"
#include "libs/fops/ReadReady.h"

namespace fops {

SFopsProxy::SFopsProxy(io::MsgIpc* channel, rfb::Connection* conn, io::MsgIpc* ui)
    : conn_(conn), ui_(ui) {
  ipc = channel;
  channel->addReader("fops", this);
  channel->addReader("fopsNotification", this);
}

SFopsProxy::~SFopsProxy() {
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

void SFopsProxy::sendNotice(rfb::Connection* conn, const char* notice) {
  rfb::MsgWriter* w = conn->getWriter();
  if (!w) return;
  // The error stops here, so that a caller telling several viewers goes on to the next one.
  try {
    rdr::OutStream* os = w->startExtensionMsg("CFops");
    os->writeString8(notice);
    w->endMsg(true);
  } catch (plat::Exception& e) {
    rfb::logWriteError(e);
  }
}

void SFopsProxy::sendFailed() {
  sendNotice(conn_, "FopsFailed");
}

void SFopsProxy::writeFopsMsg(const void* data, size_t length) {
  rdr::FramedOutStream& os = ipc->writeMsg("fops");
  os.writeBytes(data, int(length));
  os.endMsg(true);
}

void SFopsProxy::resetStream() {
  out_ = nullptr;
  startNew_ = true;
}

bool SFopsProxy::forwardToHelper(rdr::InStream& in) {
  // False on a later call for the same payload, which then continues the message already open.
  if (startNew_) {
    out_ = &ipc->writeMsg("fops");
    startNew_ = false;
  }
  rdr::FramedOutStream& os = ipc->getOutStream();
  os.flush();
  for (;;) {
    int room = os.spaceAvailable();
    // No room leaves the input untouched; the caller gets the same false as for missing input and
    // calls again later.
    if (room <= 0) return false;
    std::string chunk;
    // With room for 100000 bytes, 65536 are taken and the result is Full, so the loop writes them
    // and measures the room again.
    ReadResult r = readReady(in, chunk, size_t(std::min(room, 65536)));
    if (!chunk.empty()) {
      os.writeBytes(chunk.data(), int(chunk.size()));
      os.flush();
    }
    if (r == ReadResult::More) return false;
    if (r == ReadResult::End) break;
  }
  os.endMsg(true);
  resetStream();
  return true;
}

bool SFopsProxy::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (!std::strcmp(name, "fopsNotification")) {
    forwardNotification(in);
    return true;
  }
  if (std::strcmp(name, "fops") != 0) return true;
  ReadResult r = readReady(in, reply_, kMaxReply);
  // reply_ keeps what has come so far, and the next call appends to it.
  if (r == ReadResult::More) return false;
  if (r == ReadResult::Full) {
    // The rest is skipped by the channel; the viewer learns the helper failed.
    connProcessLog().error("Helper message longer than %zu bytes dropped", kMaxReply);
    reply_.clear();
    sendFailed();
    return true;
  }
  if (rfb::MsgWriter* w = conn_->getWriter()) {
    rdr::OutStream* os = w->startExtensionMsg("CFops");
    // The bound of 67108864 bytes fits an int. An empty body is still sent, as an empty message.
    os->writeBytes(reply_.data(), int(reply_.size()));
    w->endMsg(true);
  }
  reply_.clear();
  return true;
}

void SFopsProxy::forwardNotification(rdr::InStream& in) {
  // Read before the check for a user interface, so the byte is consumed either way; a value such
  // as 7 becomes 1.
  uint8_t started = in.readU8() ? 1 : 0;
  if (!ui_) return;
  auto* sconn = dynamic_cast<svr::SConn*>(conn_);
  kqauth::SSessionWithPerms* session = sconn ? sconn->getSessionWithPerms() : nullptr;
  const char* user = session ? session->getUserName() : nullptr;
  try {
    rdr::FramedOutStream& os = ui_->writeMsg("fopsNotification");
    os.writeU8(started);
    os.writeString32(user ? user : "");
    os.endMsg(true);
  } catch (plat::Exception& e) {
    // The user interface's own channel handles its failures.
    connProcessLog().debug("fopsNotification not sent: %s", e.str());
  }
}

}  // namespace fops
