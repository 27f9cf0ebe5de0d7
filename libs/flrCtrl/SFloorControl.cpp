/*
 * Decides whose input reaches the desktop and tells capable viewers where they stand. Requests,
 * arrivals and departures come in through the extension's callback, permission changes through a
 * direct call, and all of them work on the single pointer controller_. Whatever changes that
 * pointer then sends a fresh status to every authenticated viewer with the extension. Input events
 * take a separate path: each one is checked against the current controller before it goes on down
 * the filter chain.
 */
#include "libs/flrCtrl/SFloorControl.h"

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/flrCtrl/FlrCtrlParams.h"

namespace flrCtrl {

namespace {
plat::LogSrc floorLog("SFloorControl");

bool hasExtension(svr::SConn* conn) {
  return conn->isPeerExtensionEnabled(SFloorControlExtension::kName);
}

bool allowsInput(svr::SConn* conn) {
  kqauth::SSessionWithPerms* s = conn->getSessionWithPerms();
  return s && s->getPermissions().allowsInput();
}
}  // namespace

SFloorControl::SFloorControl(svr::SServerRfb* server) : server_(server), extension_(this) {
  server_->setExtension(&extension_, true);
  server_->setInputFilter(this, true);
  sendStatusToAll();
}

SFloorControl::~SFloorControl() {
  // The server holds plain pointers to this object and to extension_, so both are withdrawn before
  // the members are destroyed.
  server_->setInputFilter(this, false);
  server_->setExtension(&extension_, false);
}

// The name is built at the first call and cached, so a log line at disconnect can still show the
// user after session and transport are gone. The returned pointer is into the map and holds until
// the entry is erased.
const char* SFloorControl::clientName(svr::SConn* conn) {
  if (!conn) return "NONE";
  auto it = names_.find(conn);
  if (it == names_.end()) {
    // A connection may have no session yet, or no transport any more.
    kqauth::SSession* s = conn->getSession();
    const char* user = s && s->getUserName() ? s->getUserName() : "";
    io::Io* io = conn->getIo();
    std::string name = std::string(user) + "@" + (io ? io->displayName() : "");
    it = names_.emplace(conn, std::move(name)).first;
  }
  return it->second.c_str();
}

bool SFloorControl::qualifiesForControl(svr::SConn* conn) const {
  return conn && hasExtension(conn) && allowsInput(conn);
}

// The first test also covers null: input from no viewer passes while the floor is free and stops
// once somebody holds it. On a free floor a viewer with the extension is still refused until it
// takes control, whereas one without it passes in mode 2 if it has input rights.
bool SFloorControl::mayPassInput(svr::SConn* source) const {
  if (source == controller_) return true;
  return !controller_ && source && allowsInput(source) && !hasExtension(source) &&
         allowLegacyParam() == kLegacyWhileFree;
}

void SFloorControl::msgClientStatus(svr::SConn* conn) {
  // The two flags give {1, 1} for the controller, {1, 0} for a qualified viewer while the floor is
  // free, and {0, 0} when another holds it or input rights are lacking.
  bool mayTake = qualifiesForControl(conn) && (!controller_ || controller_ == conn);
  bool isController = conn == controller_;
  floorLog.debug("msgClientStatus(%s, %d, %d)", clientName(conn), mayTake ? 1 : 0,
                 isController ? 1 : 0);
  rfb::MsgWriter* w = conn->getWriter();
  if (!w) return;
  try {
    rdr::OutStream* os = w->startExtensionMsg(SFloorControlExtension::kName);
    os->writeU8(mayTake ? 1 : 0);
    os->writeU8(isController ? 1 : 0);
    w->endMsg(true);
  } catch (const plat::Exception& e) {
    // A viewer whose connection is failing loses only its own status.
    rfb::logWriteError(e);
  }
}

void SFloorControl::sendStatusToAll() {
  for (svr::SConn* c : server_->getAuthenticatedClients()) {
    if (hasExtension(c))
      msgClientStatus(c);
    else
      floorLog.debug("Client %s does not support floor control", clientName(c));
  }
}

void SFloorControl::releaseFloor() {
  // Cleared before the broadcast, because each status is worked out from controller_. Nobody is
  // promoted here: the floor stays free until a viewer asks or a qualified one joins.
  controller_ = nullptr;
  floorLog.info("Set controller to %s", "NONE");
  sendStatusToAll();
}

void SFloorControl::setController(svr::SConn* conn) {
  if (conn == controller_) {
    if (conn) floorLog.debug("Client %s is already controller", clientName(conn));
    return;
  }
  if (!conn) {
    releaseFloor();
    return;
  }
  if (!qualifiesForControl(conn)) {
    floorLog.error("Set controller to %s does not have permissions", clientName(conn));
    return;
  }
  controller_ = conn;
  floorLog.info("Set controller to %s", clientName(conn));
  sendStatusToAll();
}

void SFloorControl::requestControl(svr::SConn* conn, bool take) {
  if (take) {
    // A held floor is not taken over, and a repeated request from the controller itself ends here
    // too, without a new status.
    if (controller_) {
      floorLog.debug("Request control for %s denied, %s is current controller", clientName(conn),
                     clientName(controller_));
    } else if (qualifiesForControl(conn)) {
      setController(conn);
    } else {
      floorLog.debug("Request control for %s permission denied", clientName(conn));
    }
    return;
  }
  if (conn == controller_)
    releaseFloor();
  else
    floorLog.debug("Release control for %s denied, it is not the current controller",
                   clientName(conn));
}

void SFloorControl::clientConnected(svr::SConn* conn, bool connected) {
  if (connected) {
    floorLog.debug("Client connected %s", clientName(conn));
    // A qualified newcomer gets a free floor without asking; setController() then does the
    // broadcast that the other branch does itself.
    if (!controller_ && qualifiesForControl(conn))
      setController(conn);
    else
      sendStatusToAll();
    return;
  }
  floorLog.debug("Client disconnected %s", clientName(conn));
  if (conn == controller_) releaseFloor();
  // Erased last, since the log line and the broadcast above may call clientName(), which would add
  // the entry again.
  names_.erase(conn);
}

void SFloorControl::permissionsChanged(svr::SConn* conn) {
  // Gaining input rights does not grant the floor, even a free one; the viewer is only told that
  // it may take it.
  if (conn == controller_ && !allowsInput(conn))
    releaseFloor();
  else
    sendStatusToAll();
}

void SFloorControl::keyEvent(uint32_t keysym, bool down) {
  if (mayPassInput(server_->getInputConn())) rfb::InputFilter::keyEvent(keysym, down);
}

void SFloorControl::pointerEvent(const rfb::Point& pos, int buttonMask, bool relative) {
  if (mayPassInput(server_->getInputConn()))
    rfb::InputFilter::pointerEvent(pos, buttonMask, relative);
}

void SFloorControl::clientCutText(uint32_t length, const char* text) {
  if (mayPassInput(server_->getInputConn())) rfb::InputFilter::clientCutText(length, text);
}

}  // namespace flrCtrl
