/*
 * Ties file transfer to the server's viewer connections: each message restarts the idle timer
 * before the base class reads it, and a connection of another type or without a session is
 * refused.
 */
#include "libs/ft/SExtension.h"

#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/SConn.h"

namespace ft {

bool SExtension::processMsg(rdr::InStream& is, rfb::Connection* conn) {
  if (auto* sconn = dynamic_cast<svr::SConn*>(conn)) sconn->restartIdleTimer();
  return Extension::processMsg(is, conn);
}

bool SExtension::isAllowed(rfb::Connection* conn) {
  auto* sconn = dynamic_cast<svr::SConn*>(conn);
  if (!sconn) return false;
  kqauth::SSessionWithPerms* session = sconn->getSessionWithPerms();
  return session && session->getPermissions().isGranted('t');
}

}  // namespace ft
