/*
 * Decides which one viewer may resize the desktop and keeps the viewers informed. Connections are
 * kept in the order they enabled the extension, and the controller is not stored but looked up
 * each time as the first that may send input. A change of the parameter or of permissions
 * therefore only needs a new round of messages. Requests that pass the checks go to the callback.
 */
#include "libs/smisc/SDynamicResolutionExt.h"

#include <algorithm>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

plat::LogSrc dynResLog("DynamicResolution");

// A new size changes the desktop for everyone: only a viewer that may
// operate it may ask.
bool mayOperate(rfb::Connection* conn) {
  // A failed cast or a missing session gives null, which counts as not allowed.
  auto* sconn = dynamic_cast<rfb::SConnection*>(conn);
  auto* session = sconn ? dynamic_cast<kqauth::SSessionWithPerms*>(sconn->getSession()) : nullptr;
  return session && session->getPermissions().allowsInput();
}

}  // namespace

plat::BoolParameter& SDynamicResolutionExt::allowParam() {
  registerTranslations();
  static plat::BoolParameter param("AllowDynamicResolution",
                                   plat::LocDesc("smisc_allow_dynamic_resolution_param"), true);
  return param;
}

SDynamicResolutionExt::SDynamicResolutionExt(Callback* callback) : callback_(callback) {
  allowParam().addCallback(this);
}

SDynamicResolutionExt::~SDynamicResolutionExt() {
  allowParam().removeCallback(this);
}

rfb::Connection* SDynamicResolutionExt::controller() const {
  for (rfb::Connection* c : conns_)
    if (mayOperate(c)) return c;
  return nullptr;
}

// A write failure is logged here and not passed on, so one broken connection does not stop the
// round to the others.
void SDynamicResolutionExt::sendAllowed(rfb::Connection* conn) {
  // A 3.x connection has no extension messages.
  if (conn->version.below41()) return;
  rfb::MsgWriter* w = conn->getWriter();
  if (!w) return;
  bool allowed = allowParam() && controller() == conn;
  try {
    rdr::OutStream* os = w->startExtensionMsg(getName());
    os->writeU8(allowed ? 1 : 0);
    w->endMsg(true);
  } catch (const plat::Exception& e) {
    rfb::logWriteError(e);
  }
}

void SDynamicResolutionExt::setEnabled(rfb::Connection* conn, bool enabled) {
  auto it = std::find(conns_.begin(), conns_.end(), conn);
  if (enabled) {
    // Enabling twice keeps the viewer's place in the order but sends the answer again.
    if (it == conns_.end()) conns_.push_back(conn);
    sendAllowed(conn);
    return;
  }
  if (it == conns_.end()) return;
  // Has to be asked before the erase, after which this connection can no longer be found. With A
  // and B both able to operate, A leaving makes B the controller and B is told; B leaving changes
  // nothing for A, so no message goes out.
  bool wasController = controller() == conn;
  conns_.erase(it);
  if (!wasController) return;
  if (rfb::Connection* next = controller()) sendAllowed(next);
}

void SDynamicResolutionExt::sendAllowedToAll() {
  std::vector<rfb::Connection*> list(conns_);
  for (rfb::Connection* c : list) sendAllowed(c);
}

void SDynamicResolutionExt::permissionsChanged() {
  sendAllowedToAll();
}

void SDynamicResolutionExt::parameterChanged(plat::ConfigParameter*, int) {
  sendAllowedToAll();
}

bool SDynamicResolutionExt::processMsg(rdr::InStream& is, rfb::Connection* conn) {
  // Both numbers are read before any check, so an ignored request is still fully consumed and the
  // stream stays in step.
  uint32_t width = is.readU32();
  uint32_t height = is.readU32();
  // Compared as unsigned, so huge values cannot turn negative in the later cast to int: 32767
  // passes, 32768 throws. A bad size is a protocol error even from a viewer that is not the
  // controller.
  if (width == 0 || width > uint32_t(kMaxSize))
    throw plat::ProtocolError("Width %u is unsupported", width);
  if (height == 0 || height > uint32_t(kMaxSize))
    throw plat::ProtocolError("Height %u is unsupported", height);
  if (controller() != conn || !allowParam()) {
    dynResLog.debug("Ignoring a size from a viewer that may not change it");
    return true;
  }
  if (callback_) callback_->dynamicResolutionChanged(int(width), int(height));
  return true;
}

}  // namespace smisc
