#include "libs/annotation/server/SAnnotationExtension.h"

#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "libs/annotation/server/AnnotationParams.h"

namespace annotation {

namespace {

template <class Body>
void sendMsg(rfb::Connection* conn, const char* name, uint8_t type, Body body) {
  // A 3.x connection has no extension messages.
  if (!conn || conn->version.below41()) return;
  rfb::MsgWriter* w = conn->getWriter();
  if (!w) return;
  try {
    rdr::OutStream* os = w->startExtensionMsg(name);
    os->writeU8(type);
    body(*os);
    w->endMsg(true);
  } catch (const plat::Exception& e) {
    rfb::logWriteError(e);
  }
}

}  // namespace

void SAnnotationExtension::sendU8(rfb::Connection* conn, uint8_t type, uint8_t value) {
  sendMsg(conn, getName(), type, [&](rdr::OutStream& os) { os.writeU8(value); });
}

void SAnnotationExtension::sendU16(rfb::Connection* conn, uint8_t type, uint16_t value) {
  sendMsg(conn, getName(), type, [&](rdr::OutStream& os) { os.writeU16(value); });
}

void SAnnotationExtension::sendU32(rfb::Connection* conn, uint8_t type, uint32_t value) {
  sendMsg(conn, getName(), type, [&](rdr::OutStream& os) { os.writeU32(value); });
}

void SAnnotationExtension::broadcastAvailable(bool available) {
  std::vector<rfb::Connection*> list(conns_.begin(), conns_.end());
  for (rfb::Connection* c : list) sendU8(c, kMsgAvailable, available ? 1 : 0);
}

void SAnnotationExtension::enable(rfb::Connection* conn) {
  if (!conns_.insert(conn).second) return;
  iface_->clientAdded(conn);
}

void SAnnotationExtension::init(rfb::Connection* conn, bool start) {
  // Removed while the connection's extensions start: counted out again.
  if (!start) {
    setEnabled(conn, false);
    return;
  }
  enable(conn);
  conn->extensionReady(this);
}

void SAnnotationExtension::setEnabled(rfb::Connection* conn, bool enabled) {
  if (enabled) {
    enable(conn);
    return;
  }
  // A connection that never got this far (a failed logon) was never counted.
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  iface_->clientRemoved(conn);
  conns_.erase(conn);
}

bool SAnnotationExtension::processMsg(rdr::InStream& in, rfb::Connection* conn) {
  uint8_t type = in.readU8();
  if (type == kMsgClear) {
    bool fade = in.readU8() != 0;
    iface_->clearAnnotationsFrom(conn, fade);
    return true;
  }
  if (type != kMsgShapes) return true;
  // The whole message is read before anything is placed: a payload that
  // arrives in parts is read again from its start.
  unsigned count = in.readU8();
  if (count == 0) return true;
  uint32_t colour = in.readU32();
  Timing timing;
  timing.fadeDelayMs = in.readS32();
  timing.fadeDurationMs = in.readS32();
  std::vector<std::pair<uint32_t, ShapePtr>> shapes;
  for (unsigned i = 0; i < count; i++) {
    uint16_t shapeType = in.readU16();
    ShapePtr shape = createShape(shapeType);
    if (!shape.get()) break;
    shape->read(in);
    shape->translate(conn->framebuffer);
    shapes.emplace_back(shapeType, shape);
  }
  for (auto& [shapeType, shape] : shapes) {
    // Not described for nothing: a flood of shapes is a flood of texts.
    if (extensionLog().enabled(plat::LogSrc::kDebug))
      extensionLog().debug("Got new shape to draw: %s", shape->describe().c_str());
    iface_->addAnnotationFrom(conn, shapeType, shape, colour, timing);
  }
  return true;
}

}  // namespace annotation
