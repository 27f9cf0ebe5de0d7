/*
 * Translates extension traffic into calls on the arbiter: a message becomes a request to take or
 * release, the end of initialisation an arrival, and disabling a departure. The connection is
 * narrowed to the server's type first, and nothing is forwarded if that fails.
 */
#include "libs/flrCtrl/SFloorControlExtension.h"

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/svr/SConn.h"
#include "libs/flrCtrl/FlrCtrlParams.h"

namespace flrCtrl {

namespace {

plat::LogSrc extLog("SFloorControlExtension");

// The extension is only attached to the server's connections; anything else
// is ignored rather than trusted.
svr::SConn* serverConn(rfb::Connection* conn) {
  auto* c = dynamic_cast<svr::SConn*>(conn);
  if (!c) extLog.error("%s is null", "svr::SConn");
  return c;
}

}  // namespace

bool SFloorControlExtension::processMsg(rdr::InStream& is, rfb::Connection* conn) {
  // Any non-zero byte means take. It is read before the connection is checked, so the payload is
  // consumed either way.
  bool take = is.readU8() != 0;
  if (svr::SConn* c = serverConn(conn)) callback_->requestControl(c, take);
  return true;
}

void SFloorControlExtension::setEnabled(rfb::Connection* conn, bool enabled) {
  // Enabling is not an arrival; that is reported from connectionInitialised().
  if (enabled) return;
  if (svr::SConn* c = serverConn(conn)) callback_->clientConnected(c, false);
}

void SFloorControlExtension::connectionInitialised(rfb::Connection* conn) {
  svr::SConn* c = serverConn(conn);
  if (!c) return;
  // Thrown before clientConnected(), so a refused viewer is not announced as an arrival.
  if (allowLegacyParam() == kLegacyRefused && !c->isPeerExtensionEnabled(kName)) {
    extLog.debug("allowIncompatibleViewer is disabled. Closing connection.");
    registerTranslations();
    throw rfb::ConnClose(LOC_TRANSLATE("flrCtrl_disconnect_incompatible"), "", 5);
  }
  callback_->clientConnected(c, true);
}

}  // namespace flrCtrl
