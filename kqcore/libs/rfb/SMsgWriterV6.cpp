/*
 * Leaves just the cursor of the drawing operations working and makes the others throw. Setting a
 * cursor callback runs it on the spot, and the callback is expected to come back through
 * writeSetCursor, which sends one complete, flushed message.
 */
#include "kqcore/libs/rfb/SMsgWriterV6.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfb {

namespace {
// A 6.0 connection never reaches these; a fault that does ends only that
// connection.
[[noreturn]] void unsupported() {
  PLAT_ASSERT_THROW(!"unsupported");
  // Keeps the noreturn promise even if the assertion comes back.
  throw plat::Exception("unsupported");
}
}  // namespace

void SMsgWriterV6::writeServerInit() {
  unsupported();
}

void SMsgWriterV6::writeSetColourMapEntries(int, int, const ColourMap&) {
  unsupported();
}

void SMsgWriterV6::writeFramebufferUpdateStart() {
  unsupported();
}

void SMsgWriterV6::writeFramebufferUpdateEnd() {
  unsupported();
}

rdr::OutStream* SMsgWriterV6::startRect(const Rect&, int, bool) {
  unsupported();
}

void SMsgWriterV6::writeCopyRect(const Rect&, const Point&) {
  unsupported();
}

void SMsgWriterV6::setCursorCallback(WriteSetCursorCallback* cb) {
  // Nothing stays pending here, so a null callback merely clears the field.
  cursorCallback = nullptr;
  if (cb) cb->writeSetCursorCallback(this);
}

void SMsgWriterV6::writeSetCursor(const Cursor& cursor, const PixelFormat&, const ColourMap*) {
  const Rect& cr = cursor.getRect();
  CursorWithAlpha a(pixelFormatRgba8888(), cr);
  cursor.toAlpha(a);
  // Looked up before startMsg, so a missing encoder throws without leaving a message half written.
  Encoder* e = getEncoder(sconn->losslessEncoding);
  PLAT_ASSERT_THROW(e);
  rdr::OutStream* s = startMsg(kMsgCursor);
  // The image's rectangle is already relative to the hot spot.
  s->writeS32(cr.tl.x);
  s->writeS32(cr.tl.y);
  s->writeS32(cr.br.x);
  s->writeS32(cr.br.y);
  s->writeU32(uint32_t(sconn->losslessEncoding));
  // An empty cursor is sent as its rectangle and encoding alone, with no image data.
  if (!cr.isEmpty()) e->writeRectData(cr, s, &a.image(), &a.image());
  endMsg(true);
}

}  // namespace rfb
