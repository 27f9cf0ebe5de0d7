#include "libs/ft/ProxyMsgWriter.h"

#include "kqcore/base/plat/Assert.h"

namespace ft {

ProxyMsgWriter::ProxyMsgWriter(rfb::Connection* conn, rdr::OutStream* transportOut)
    : rfb::MsgWriter(conn, &framed), framed(transportOut) {}

rdr::OutStream* ProxyMsgWriter::startMsg(int type) {
  // Enable, close and sync messages have no form on this connection.
  PLAT_ASSERT_THROW(type == -1);
  framed.startMsg();
  return &framed;
}

rdr::OutStream* ProxyMsgWriter::startExtensionMsg(const char*) {
  return startMsg(-1);
}

void ProxyMsgWriter::endMsg(bool flush) {
  framed.endMsg(flush && !batching);
}

}  // namespace ft
