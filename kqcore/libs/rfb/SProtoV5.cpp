/*
 * Gives version 5.0 its framed reader and its writer. The protocol itself runs in SProtoV5Up,
 * which calls startReadMsg and endReadMsg around each message.
 */
#include "kqcore/libs/rfb/SProtoV5.h"

#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SMsgWriterV5.h"

namespace rfb {

SProto* SProtoV5Factory::create(SConnection* conn) {
  return new SProtoV5(conn);
}

Version SProtoV5Factory::getVersion(SConnection* conn) {
  if (conn->version.isZero()) return Version(5, 0);
  SCipherFactoryMgr* cf = conn->getSCallback() ? conn->getSCallback()->getCipherFactory() : nullptr;
  if (!cf) return Version();
  std::vector<int> suites;
  cf->getCipherSuites(suites, conn->getIoFlags());
  return suites.empty() ? Version() : Version(5, 0);
}

SProtoV5::SProtoV5(SConnection* conn)
    : SProtoV5(conn, std::make_unique<SMsgWriterV5>(conn, conn->getOutStream())) {}

// The base is constructed before v4in, so it receives the address of a member that does not exist
// yet and must not read from it in its constructor.
SProtoV5::SProtoV5(SConnection* conn, std::unique_ptr<SMsgWriterV5> writer)
    : SProtoV5Up(conn, &v4in, std::move(writer)), v4in(conn->getInStream()) {}

void SProtoV5::inStreamChanged() {
  v4in.setUnderlying(conn->getInStream());
}

bool SProtoV5::startReadMsg() {
  return v4in.startMsg(false);
}

void SProtoV5::endReadMsg() {
  currentMsgType = -1;
  if (v4in.inMessage()) {
    // Unread bytes are dropped so that the next startMsg begins at a new message.
    if (!v4in.atEnd()) v4in.skipMsg();
    v4in.endMsg();
  }
  v4in.setCheckpoint();
}

bool SProtoV5::readIdle() {
  return !v4in.inMessage();
}

}  // namespace rfb
