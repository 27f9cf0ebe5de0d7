/*
 * Runs protocol 3 messages one at a time through msgHandler. A null handler means the next byte is
 * a message type; a set one means a message is under way and is resumed.
 */
#include "kqcore/libs/rfb/SProtoV3.h"

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SMsgWriterV3.h"

namespace rfb {

SProto* SProtoV3Factory::create(SConnection* conn) {
  // Served minors are 3, 7 and 8, never above the minor this side wrote.
  int minor = conn->version.minor < 7 ? 3 : conn->version.minor == 7 ? 7 : 8;
  // The cap applies only if this side wrote a 3.x version: having written 3.7, it serves a 3.8
  // client as 7.
  if (conn->myVersion.major == 3 && minor > conn->myVersion.minor)
    minor = conn->myVersion.minor < 7 ? 3 : conn->myVersion.minor == 7 ? 7 : 8;
  conn->version.minor = minor;
  return new SProtoV3(conn);
}

SProtoV3::SProtoV3(SConnection* conn) : SProtoV4Down(conn, conn->getInStream()) {}

SProtoV3::~SProtoV3() = default;

SMsgWriter* SProtoV3::getWriter() {
  return writer.get();
}

void SProtoV3::createWriter() {
  writer = std::make_unique<SMsgWriterV3>(sconn, conn->getOutStream());
}

void SProtoV3::inStreamChanged() {
  setInStream(conn->getInStream());
}

void SProtoV3::outStreamChanged() {
  // There is no writer until createWriter has run.
  if (writer) writer->outStreamChanged();
}

bool SProtoV3::setStateHandler(Handler h) {
  msgHandler = h;
  return true;
}

bool SProtoV3::runMessage() {
  // The reader clears msgHandler while it runs. If it returns false, the handler remains set for
  // the next attempt.
  Handler h = msgHandler;
  if (!(this->*h)()) return false;
  is->setCheckpoint();
  return true;
}

bool SProtoV3::processInitMsg() {
  if (!msgHandler) msgHandler = static_cast<Handler>(&SProto::readInitData);
  return runMessage();
}

bool SProtoV3::processInitExtsMsg() {
  // Having no byte yet is no error, but the first one to arrive is.
  if (is->nUnread() == 0 && !is->check(false, 1)) return false;
  throw plat::ProtocolError("invalid RFB 3 init exts message");
}

bool SProtoV3::processNormalMsg() {
  if (!msgHandler) {
    int type = is->readU8();
    currentMsgType = type;
    if (!readClientMsg(type)) throw plat::ProtocolError("invalid message type %d", type);
    // Puts the type byte behind the checkpoint, so a resumed message starts at its body.
    is->setCheckpoint();
  }
  if (!runMessage()) return false;
  currentMsgType = -1;
  return true;
}

}  // namespace rfb
