/*
 * Prepares a connection for 6.0 and routes its own client messages: processVersionMsg installs a
 * handler with setState, and the handler clears it after reading its message.
 */
#include "kqcore/libs/rfb/SProtoV6NoRtp.h"

#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SMsgWriterV6.h"

namespace rfb {

SProtoV6NoRtp::SProtoV6NoRtp(SConnection* conn)
    : SProtoV5(conn, std::make_unique<SMsgWriterV6>(conn, conn->getOutStream())) {
  conn->supportsDesktopResize = true;
  conn->supportsCopyRect = true;
  conn->createMediaDgram();
}

bool SProtoV6NoRtp::processVersionMsg(int type) {
  if (type == kMsgReInit) return setState(static_cast<Handler>(&SProtoV6NoRtp::readReInitData));
  if (type == kMsgPointerEvent)
    return setState(static_cast<Handler>(&SProtoV6NoRtp::readPointerEventV6));
  return false;
}

bool SProtoV6NoRtp::readPointerEventV6() {
  int32_t x = is->readS32();
  int32_t y = is->readS32();
  uint32_t mask = is->readU32();
  bool relative = is->readU8() != 0;
  setState(nullptr);
  Point p(x, y);
  // Absolute positions count from the framebuffer's corner: with the corner at (100, 50), (10, 20)
  // becomes (110, 70). Relative movements stay as sent.
  if (!relative) p = p.translate(conn->framebuffer.tl);
  // The desktop knows eight buttons.
  sconn->pointerEvent(p, uint8_t(mask & 0xff), relative);
  return true;
}

}  // namespace rfb
