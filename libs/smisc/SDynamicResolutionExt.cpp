#include "libs/smisc/SDynamicResolutionExt.h"

#include <algorithm>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {
plat::LogSrc dynResLog("DynamicResolution");
}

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

bool SDynamicResolutionExt::isController(rfb::Connection* conn) const {
  return !conns_.empty() && conns_.front() == conn;
}

void SDynamicResolutionExt::sendAllowed(rfb::Connection* conn) {
  // A 3.x connection has no extension messages.
  if (conn->version.below41()) return;
  rfb::MsgWriter* w = conn->getWriter();
  if (!w) return;
  bool allowed = allowParam() && isController(conn);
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
    if (it == conns_.end()) conns_.push_back(conn);
    sendAllowed(conn);
    return;
  }
  if (it == conns_.end()) return;
  bool wasController = it == conns_.begin();
  conns_.erase(it);
  if (wasController && !conns_.empty()) sendAllowed(conns_.front());
}

void SDynamicResolutionExt::parameterChanged(plat::ConfigParameter*, int) {
  std::vector<rfb::Connection*> list(conns_);
  for (rfb::Connection* c : list) sendAllowed(c);
}

bool SDynamicResolutionExt::processMsg(rdr::InStream& is, rfb::Connection* conn) {
  uint32_t width = is.readU32();
  uint32_t height = is.readU32();
  if (width == 0 || width > uint32_t(kMaxSize))
    throw plat::ProtocolError("Width %u is unsupported", width);
  if (height == 0 || height > uint32_t(kMaxSize))
    throw plat::ProtocolError("Height %u is unsupported", height);
  if (!isController(conn) || !allowParam()) {
    dynResLog.debug("Ignoring a size from a viewer that may not change it");
    return true;
  }
  if (callback_) callback_->dynamicResolutionChanged(int(width), int(height));
  return true;
}

}  // namespace smisc
