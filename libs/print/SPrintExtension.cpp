/*
 * Refuses a connection that is not an svr::SConn or has no session before it asks for the 'r'
 * grant.
 */
#include "libs/print/SPrintExtension.h"

#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/SConn.h"

namespace print {

bool SPrintExtension::isAllowed(rfb::Connection* conn) {
  auto* sconn = dynamic_cast<svr::SConn*>(conn);
  if (!sconn) return false;
  kqauth::SSessionWithPerms* session = sconn->getSessionWithPerms();
  return session && session->getPermissions().isGranted('r');
}

}  // namespace print
