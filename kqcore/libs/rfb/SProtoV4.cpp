/*
 * Runs the message phases of a major version 4 connection over V4 frames. The security phase reads
 * the plain stream; createWriter, which the base calls from queryDone or unserialize, makes the
 * writer and switches reading to v4in. After that the three process methods share processFramed,
 * which starts a message, runs its handler and finishes the frame run. msgHandler and pendingEnd
 * survive between calls, so a message resumes where it stopped when more input arrives.
 */
#include "kqcore/libs/rfb/SProtoV4.h"

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SMsgWriterV4.h"

namespace rfb {

SProto* SProtoV4Factory::create(SConnection* conn) {
  if (conn->peerVersion.minor >= 2) throw plat::ProtocolError("bad protocol version");
  return new SProtoV4(conn);
}

SProtoV4::SProtoV4(SConnection* conn) : SProtoV4Down(conn, conn->getInStream()) {}

SProtoV4::~SProtoV4() = default;

bool SProtoV4::supportsSync() {
  return sconn->getState() == SConnection::kNormal;
}

SMsgWriter* SProtoV4::getWriter() {
  return writer.get();
}

void SProtoV4::createWriter() {
  writer = std::make_unique<SMsgWriterV4>(sconn, conn->getOutStream());
  v4in.setUnderlying(conn->getInStream());
  setInStream(&v4in);
}

void SProtoV4::inStreamChanged() {
  // The writer doubles as the sign that framing has begun: with it the new stream goes beneath
  // v4in, which stays the reader; before it the stream is read directly.
  if (writer)
    v4in.setUnderlying(conn->getInStream());
  else
    setInStream(conn->getInStream());
}

void SProtoV4::outStreamChanged() {
  if (writer) writer->outStreamChanged();
}

bool SProtoV4::setStateHandler(Handler h) {
  msgHandler = h;
  return true;
}

void SProtoV4::writeCloseMsg(const ConnClose& reason) {
  int state = sconn->getState();
  // In these states a close travels as a framed message, and one that came from the peer is not
  // echoed. Other states use the base's plain security-phase forms.
  if (state >= SConnection::kInitialisation && state <= SConnection::kNormal) {
    if (writer && reason.hasFlag(ConnClose::kTellPeer) && !reason.hasFlag(ConnClose::kReceived))
      writer->writeClose(reason);
    return;
  }
  SProtoV4Down::writeCloseMsg(reason);
}

bool SProtoV4::startOfMessage() {
  if (!v4in.startMsg(false)) return false;
  int type = v4in.readU16();
  currentMsgType = type;
  int state = sconn->getState();
  if (type == kMsgEnableExtension) {
    setState(static_cast<Handler>(&SProtoV4::readEnableExtension));
  } else if (type == kMsgExtensionMsg) {
    setState(static_cast<Handler>(&SProtoV4::readExtensionMsg));
  } else if (type == kMsgClose) {
    setState(static_cast<Handler>(&SProtoV4::readClose));
  } else if (state == SConnection::kInitialisation) {
    if (type != kMsgClientInit) throw plat::ProtocolError("invalid init message type %d", type);
    setState(static_cast<Handler>(&SProto::readInitData));
  } else if (state == SConnection::kInitExtensions) {
    throw plat::ProtocolError("invalid init exts message type %d", type);
  } else if (!readClientMsg(type)) {
    // Sync counts only after readClientMsg has declined the type, and never during initialisation.
    if (type != kMsgSync) throw plat::ProtocolError("invalid message type %d", type);
    setState(static_cast<Handler>(&SProtoV4::readSync));
  }
  v4in.setCheckpoint();
  return true;
}

void SProtoV4::endOfMessage() {
  currentMsgType = -1;
  if (v4in.inMessage()) {
    // A handler may leave part of the run unread; skipping it puts the next startMsg at a new
    // message.
    if (!v4in.atEnd()) v4in.skipMsg();
    v4in.endMsg();
  }
  v4in.setCheckpoint();
}

bool SProtoV4::processFramed() {
  if (!pendingEnd) {
    if (!msgHandler && !startOfMessage()) return false;
    Handler h = msgHandler;
    if (!(this->*h)()) return false;
    if (sconn->getState() == SConnection::kClosed) return true;
    // The message took effect: never read it again, even when its end has
    // not arrived yet.
    v4in.setCheckpoint();
    pendingEnd = true;
  }
  // pendingEnd is cleared only after this returns, so if it leaves by an exception the next call
  // resumes here without running the handler twice.
  endOfMessage();
  pendingEnd = false;
  return true;
}

bool SProtoV4::processInitMsg() {
  return processFramed();
}

bool SProtoV4::processInitExtsMsg() {
  return processFramed();
}

bool SProtoV4::processNormalMsg() {
  return processFramed();
}

}  // namespace rfb
