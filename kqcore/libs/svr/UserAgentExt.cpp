/*
 * Exchanges user-agent texts over the extension channel: init writes this side's text when the
 * extension starts, and processMsg keeps the peer's text on the connection.
 */
#include "kqcore/libs/svr/UserAgentExt.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"

namespace rfb {

UserAgentExt& UserAgentExt::serverInstance() {
  static plat::LogSrc* src = new plat::LogSrc("SServerRfb");
  static UserAgentExt* ext = new UserAgentExt(src);
  return *ext;
}

void UserAgentExt::init(Connection* conn, bool start) {
  MsgWriter* w = conn->getWriter();
  if (start && w) {
    rdr::OutStream* os = w->startExtensionMsg(getName());
    conn->writeString(*os, ownText.c_str());
    w->endMsg(true);
  }
  // Reported even when nothing was sent, be it that start is false or that the connection has no
  // writer.
  conn->extensionReady(this);
}

bool UserAgentExt::processMsg(rdr::InStream& is, Connection* conn) {
  const char* text = conn->readString(is);
  if (strcmp(conn->peerUserAgent.c_str(), text) != 0) conn->peerUserAgent = plat::String(text);
  log->info("Peer user agent %s", conn->peerUserAgent.c_str());
  return true;
}

}  // namespace rfb
