/*
 * Writes the server's messages to the connection's output stream and counts what framebuffer
 * updates cost. Messages are framed by startMsg() and endMsg(), rectangles by startRect() and
 * endRect(), and pixel data comes from encoders that are made on first use and kept by encoding
 * number. An update sends its copies first and the changed area after them. countRectStart() and
 * countRectEnd() work as a pair around a rectangle, sharing its encoding and start position, and
 * the destructor logs the totals.
 */
#include "kqcore/libs/rfb/SMsgWriter.h"

#include <algorithm>
#include <vector>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rfb/ColourMap.h"
#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/libs/rfb/Encodings.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfb {

namespace {
plat::LogSrc sMsgWriterLog("SMsgWriter");
}

SMsgWriter::SMsgWriter(SConnection* conn, rdr::OutStream* os) : MsgWriter(conn, os), sconn(conn) {}

SMsgWriter::~SMsgWriter() {
  // The encoders were created with a pointer to this writer, so they go before anything else of
  // it.
  encoders.clear();
  if (conn->version.major >= 6) return;
  sMsgWriterLog.info("framebuffer updates %llu", (unsigned long long)updates);
  uint64_t total = 0;
  for (auto& b : bytesByEncoding) {
    // CopyRect carries no pixels, so it is kept out of the total and gets its own line below.
    if (b.first == kEncodingCopyRect) continue;
    total += b.second;
    sMsgWriterLog.info("  %s rects %llu, bytes %llu, pixels %llu", encodingName(b.first).c_str(),
                       (unsigned long long)rectsByEncoding[b.first], (unsigned long long)b.second,
                       (unsigned long long)pixelsByEncoding[b.first]);
  }
  sMsgWriterLog.info("  CopyRect rects %llu, bytes %llu, pixels %llu",
                     (unsigned long long)rectsByEncoding[kEncodingCopyRect],
                     (unsigned long long)bytesByEncoding[kEncodingCopyRect],
                     (unsigned long long)pixelsByEncoding[kEncodingCopyRect]);
  // The ratio compares the raw size with the bytes sent: 3000 raw bytes sent as 1000 give 3.00.
  // With nothing sent it is 0, which avoids a division by zero.
  sMsgWriterLog.info("  raw bytes equivalent %llu, compression ratio %.2f",
                     (unsigned long long)rawBytes, total ? double(rawBytes) / double(total) : 0.0);
}

// The map owns the encoder, so the returned pointer is valid until the writer is destroyed.
Encoder* SMsgWriter::getEncoder(int encoding) {
  auto it = encoders.find(encoding);
  if (it != encoders.end()) return it->second.get();
  std::unique_ptr<Encoder> e = Encoder::createEncoder(encoding, this);
  // Viewer input only picks registered encodings; a gap here must close the
  // connection, not the server.
  PLAT_ASSERT_THROW(e);
  Encoder* p = e.get();
  encoders[encoding] = std::move(e);
  return p;
}

Encoder* SMsgWriter::currentEncoder() {
  return getEncoder(sconn->currentEncoding);
}

int SMsgWriter::outputLength() {
  return os->length();
}

int SMsgWriter::majorVersion() {
  return conn->version.major;
}

void SMsgWriter::writeServerInit() {
  const Rect& fb = conn->framebuffer;
  bool v3 = conn->version.major < 4;
  // In version 3 this message has no type byte or frame: it goes straight to the stream and is
  // flushed by hand, and the name has a 32-bit length.
  rdr::OutStream* s = v3 ? os : startMsg(kMsgServerInit);
  s->writeU16(uint16_t(fb.width()));
  s->writeU16(uint16_t(fb.height()));
  conn->getPixelFormat().write(*s);
  if (v3) {
    conn->writeString32(*s, conn->name.c_str());
    s->flush();
  } else {
    conn->writeString(*s, conn->name.c_str());
    endMsg(true);
  }
}

void SMsgWriter::writeSetColourMapEntries(int first, int count, const ColourMap& cm) {
  rdr::OutStream* s = startMsg(kMsgSetColourMapEntries);
  s->writeU8(0);
  s->writeU16(uint16_t(first));
  s->writeU16(uint16_t(count));
  for (int i = first; i < first + count; i++) {
    ColourEntry c;
    cm.getColour(uint32_t(i), &c);
    // Multiplying by 257 spreads 8 bits over 16, so that 0 stays 0 and 255 becomes 65535.
    s->writeU16(uint16_t(c.r * 257));
    s->writeU16(uint16_t(c.g * 257));
    s->writeU16(uint16_t(c.b * 257));
  }
  endMsg(true);
}

void SMsgWriter::writeBell() {
  startMsg(kMsgBell);
  endMsg(true);
}

void SMsgWriter::writeServerCutText(const char* text, int length) {
  int n = 0;
  // Conversion for the wire can change the number of bytes, so the message uses n and not the
  // length passed in.
  const char* wire = conn->cutTextToWire(length, text, &n);
  rdr::OutStream* s = startMsg(kMsgServerCutText);
  // Three padding bytes stand between the message type and the length.
  s->writeU8(0);
  s->writeU16(0);
  s->writeU32(uint32_t(n));
  s->writeBytes(wire, n);
  endMsg(true);
}

void SMsgWriter::writeDesktopName() {
  rdr::OutStream* s = startExtensionMsg("DesktopName");
  conn->writeString(*s, conn->name.c_str());
  endMsg(true);
}

void SMsgWriter::writePendingCursor() {
  if (!cursorCallback) return;
  WriteSetCursorCallback* cb = cursorCallback;
  // Cleared before the call, so that a request made from inside the callback is not lost.
  cursorCallback = nullptr;
  cb->writeSetCursorCallback(this);
}

void SMsgWriter::writePendingDesktopSize() {
  if (!desktopSizePending) return;
  PLAT_ASSERT_THROW(conn->supportsDesktopResize);
  startRect(conn->framebuffer, kPseudoEncodingDesktopSize, true);
  endRect(false);
  // Cleared only after the rectangle is written, so an exception on the way leaves the size
  // pending.
  desktopSizePending = false;
}

void SMsgWriter::writeSetCursor(const Cursor& cursor, const PixelFormat&,
                                const ColourMap* colourMap) {
  const Rect& cr = cursor.getRect();
  int w = cr.width(), h = cr.height();
  // The cursor's rectangle is relative to its hot spot, while the wire wants the hot spot as the
  // rectangle's position. A 16 by 16 cursor with its corner at (-3,-5) is sent at (3,5).
  Rect hot(-cr.tl.x, -cr.tl.y, -cr.tl.x + w, -cr.tl.y + h);
  bool hasAlpha = dynamic_cast<const CursorWithAlpha*>(&cursor) != nullptr;
  bool listsClassic =
      std::find(conn->peerEncs.data(), conn->peerEncs.data() + conn->peerEncs.length(),
                int(kPseudoEncodingCursor)) != conn->peerEncs.data() + conn->peerEncs.length();
  // The masked form serves clients without an alpha cursor encoding, and also cursors without
  // alpha if the client listed the classic encoding.
  if (sconn->cursorEncoding == 0 || (!hasAlpha && listsClassic)) {
    CursorWithMask m(conn->getPixelFormat(), colourMap, cr);
    cursor.toMask(m);
    rdr::OutStream* s = startRect(hot, kPseudoEncodingCursor, false);
    // An empty cursor sends only the rectangle header.
    if (w > 0 && h > 0) {
      // The pixels come first and the mask after them: 16 by 16 at 32 bits per pixel makes 1024
      // bytes before the mask.
      std::vector<uint8_t> pixels(size_t(w) * h * (conn->getPixelFormat().bpp / 8));
      m.image().getImage(pixels.data(), cr);
      s->writeBytes(pixels.data(), int(pixels.size()));
      s->writeBytes(m.mask(), m.maskBytes());
    }
    endRect(false);
    return;
  }
  CursorWithAlpha a(pixelFormatRgba8888(), cr);
  cursor.toAlpha(a);
  Encoder* e = getEncoder(sconn->losslessEncoding);
  rdr::OutStream* s = startRect(hot, sconn->cursorEncoding, false);
  // The alpha form names the encoding of its pixels before the data. It is 0, raw, if the client
  // listed no lossless encoding.
  s->writeU32(uint32_t(sconn->losslessEncoding));
  if (w > 0 && h > 0) e->writeRectData(cr, s, &a.image(), &a.image());
  endRect(false);
}

void SMsgWriter::alignRegion(Region& region, const Point& origin) {
  currentEncoder()->alignRegion(region, origin);
}

void SMsgWriter::writeFramebufferUpdateCounted(const UpdateInfo&, int) {
  writeFramebufferUpdateStart();
}

// Sends the copies before the changed area, because they read pixels the client still has from
// earlier updates, which newly sent ones could overwrite.
bool SMsgWriter::writeUpdateRects(UpdateInfo& update, PixelBuffer* pb, PixelBuffer* nativePb,
                                  Region* written) {
  const Point& d = update.copyDelta;
  int64_t n = update.copied.numRects();
  const RgnRect* boxes = update.copied.boxes();
  // Bands top to bottom unless the copy moves down; boxes of a band left to
  // right unless it moves right: no source is overwritten before it is read.
  bool topDown = d.y < 0 || (d.y == 0 && d.x <= 0);
  // For a copy by (5,0) this is false, so the rightmost box of a band goes first; for (0,10) the
  // bands are reversed and the lowest goes first.
  bool leftRight = d.x < 0 || (d.x == 0 && d.y <= 0);
  std::vector<std::pair<int64_t, int64_t>> bands;  // [first, end) of each band
  for (int64_t i = 0; i < n;) {
    // A band is a run of neighbouring boxes with the same top edge, which relies on the region
    // keeping its boxes sorted by rows.
    int64_t j = i;
    while (j < n && boxes[j].y1 == boxes[i].y1) j++;
    bands.push_back({i, j});
    i = j;
  }
  if (!topDown) std::reverse(bands.begin(), bands.end());
  for (auto& b : bands) {
    for (int64_t k = 0; k < b.second - b.first; k++) {
      int64_t idx = leftRight ? b.first + k : b.second - 1 - k;
      writeCopyRect(Rect(boxes[idx]), d);
    }
  }
  *written = update.changed;
  return currentEncoder()->writeRects(update.changed, pb, nativePb, written);
}

bool SMsgWriter::writeRect(const Rect& r, PixelBuffer* pb, PixelBuffer* nativePb) {
  return currentEncoder()->writeRect(r, pb, nativePb);
}

void SMsgWriter::writeCopyRect(const Rect& r, const Point& delta) {
  rdr::OutStream* s = startRect(r, kEncodingCopyRect, true);
  const Point& o = conn->framebuffer.tl;
  // The position sent is the source, relative to the framebuffer's corner: a target at x 110, a
  // framebuffer starting at 100 and a delta of 4 give 6.
  s->writeU16(uint16_t(r.tl.x - o.x - delta.x));
  s->writeU16(uint16_t(r.tl.y - o.y - delta.y));
  endRect(false);
}

void SMsgWriter::countRectStart(const Rect& r, int encoding) {
  currentRectEncoding = encoding;
  rectStart = os->length();
  // Negative numbers are pseudo encodings and stay out of the statistics.
  if (encoding < 0) return;
  uint64_t pixels = uint64_t(r.area());
  // The raw equivalent adds 12 bytes for the rectangle header: 100 by 10 pixels at 32 bits count
  // as 4012. Copies are left out here as they are in the destructor's total.
  if (encoding != kEncodingCopyRect)
    rawBytes += uint64_t(conn->getPixelFormat().bpp / 8) * pixels + 12;
  pixelsByEncoding[encoding] += pixels;
}

void SMsgWriter::countRectEnd() {
  if (currentRectEncoding >= 0) {
    // The size is how far the stream has grown since countRectStart().
    bytesByEncoding[currentRectEncoding] += uint64_t(rdr::addPos(os->length(), -rectStart));
    rectsByEncoding[currentRectEncoding]++;
  }
  // Resetting to -1 makes an end without a matching start count nothing.
  currentRectEncoding = -1;
}

void SMsgWriter::writeRectHeader(rdr::OutStream* s, const Rect& r, bool translate) {
  // Screen rectangles are sent relative to the framebuffer's corner. Cursor rectangles hold a hot
  // spot instead of a screen position and must not be shifted.
  Point o = translate ? conn->framebuffer.tl : Point(0, 0);
  s->writeU16(uint16_t(r.tl.x - o.x));
  s->writeU16(uint16_t(r.tl.y - o.y));
  s->writeU16(uint16_t(r.width()));
  s->writeU16(uint16_t(r.height()));
}

}  // namespace rfb
