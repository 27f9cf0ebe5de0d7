/*
 * Turns each relative motion message into a pointer event on the server connection it arrived on.
 */
#include "kqcore/libs/svr/SRelPtrExt.h"

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfbext {

SRelPtrExt& SRelPtrExt::instance() {
  static SRelPtrExt* ext = new SRelPtrExt;
  return *ext;
}

bool SRelPtrExt::processMsg(rdr::InStream& is, rfb::Connection* conn) {
  uint8_t mask = is.readU8();
  auto dx = int16_t(is.readU16());
  auto dy = int16_t(is.readU16());
  // All five bytes are read before this check, so the stream stays in step whatever kind of
  // connection `conn` is.
  if (auto* sc = dynamic_cast<rfb::SConnection*>(conn))
    sc->getSCallback()->pointerEvent(sc, rfb::Point(dx, dy), mask, true);
  return true;
}

}  // namespace rfbext
