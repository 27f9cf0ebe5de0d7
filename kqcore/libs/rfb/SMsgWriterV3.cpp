/*
 * Sends a framebuffer update as one message whose header has to state the rectangle count ahead of
 * the first rectangle. Either the count is worked out beforehand and the rectangles go straight to
 * realOS, or they collect in updateBuffer and the header is written at the end from
 * nRectsInUpdate. os tells the two apart: it differs from realOS only while an update is being
 * collected. Regions are cut to maxRect in both cases, and what does not fit the 16-bit count is
 * reported back as not written.
 */
#include "kqcore/libs/rfb/SMsgWriterV3.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfb {

namespace {
constexpr Point kDefaultMaxRect(1920, 64);
// Builds the parameter during static initialisation instead of when the first writer is
// constructed.
[[maybe_unused]] const bool maxRectRegistered = (SMsgWriterV3::maxRectParam(), true);
// The header's count is 16 bits.
constexpr int kMaxRectsPerUpdate = 65535;
}  // namespace

plat::StringParameter& SMsgWriterV3::maxRectParam() {
  static plat::StringParameter p("MaxRectV3", "Maximum Rect size for RFB protocol version 3",
                                 "1920,64", true);
  return p;
}

// One bad part rejects the whole value: "800x600" gives 800 by 600, while "800x", " 800x600" and
// "800x600 " give the default. A number too big for long comes back from strtol as LONG_MAX and
// fails the range check.
Point SMsgWriterV3::parseMaxRect(const char* text) {
  if (!text) return kDefaultMaxRect;
  long v[2];
  const char* p = text;
  for (int i = 0; i < 2; i++) {
    if (!(*p >= '0' && *p <= '9')) return kDefaultMaxRect;
    char* end = nullptr;
    v[i] = strtol(p, &end, 10);
    if (v[i] < 1 || v[i] > 65535) return kDefaultMaxRect;
    p = end;
    if (i == 0) {
      if (*p != 'x' && *p != ',') return kDefaultMaxRect;
      p++;
    }
  }
  if (*p) return kDefaultMaxRect;
  return Point(int(v[0]), int(v[1]));
}

SMsgWriterV3::SMsgWriterV3(SConnection* conn, rdr::OutStream* out)
    : SMsgWriter(conn, out), realOS(out), maxRect(parseMaxRect(maxRectParam().c_str())) {}

SMsgWriterV3::~SMsgWriterV3() = default;

void SMsgWriterV3::outStreamChanged() {
  // Has to be tested before realOS changes. An update being collected stays in its buffer and goes
  // to the new stream when it ends.
  bool collecting = os != realOS;
  realOS = conn->getOutStream();
  if (!collecting) os = realOS;
}

rdr::OutStream* SMsgWriterV3::startMsg(int type) {
  // An ordinary message started during collection would land among the update's rectangles.
  PLAT_ASSERT(os == realOS);
  os->writeU8(uint8_t(type));
  return os;
}

void SMsgWriterV3::endMsg(bool flush) {
  if (flush) os->flush();
}

rdr::OutStream* SMsgWriterV3::startExtensionMsg(const char*) {
  if (!discardStream) discardStream = std::make_unique<rdr::NullOutStream>();
  return discardStream.get();
}

rdr::OutStream* SMsgWriterV3::startRect(const Rect& r, int encoding, bool translate) {
  PLAT_ASSERT(!nRectsInHeader || nRectsInUpdate <= nRectsInHeader);
  nRectsInUpdate++;
  countRectStart(r, encoding);
  writeRectHeader(os, r, translate);
  os->writeS32(encoding);
  return os;
}

void SMsgWriterV3::endRect(bool flush) {
  if (flush) os->flush();
  countRectEnd();
}

void SMsgWriterV3::skipRect() {
  // An empty raw rectangle has no pixels but still fills one place in the announced count.
  startRect(Rect(0, 0, 0, 0), kEncodingRaw, false);
  endRect(false);
}

// Cuts each box into rows from the top, each row from the left. At 1920 by 64, a box of 4000 by
// 100 gives 2 rows of 3, so six rectangles; a limit keeps the first ones in that order. The result
// points into rects and holds until the next call.
int SMsgWriterV3::getRects(const Region& region, const RgnRect** boxes) {
  rects.clear();
  const size_t limit = rectLimit < 0 ? SIZE_MAX : size_t(rectLimit);
  const RgnRect* b = region.boxes();
  int64_t n = region.numRects();
  for (int64_t i = 0; i < n && rects.size() < limit; i++) {
    for (int y = b[i].y1; y < b[i].y2 && rects.size() < limit; y += maxRect.y) {
      int y2 = std::min<int>(b[i].y2, y + maxRect.y);
      for (int x = b[i].x1; x < b[i].x2 && rects.size() < limit; x += maxRect.x) {
        int x2 = std::min<int>(b[i].x2, x + maxRect.x);
        rects.push_back(RgnRect{int16_t(x), int16_t(y), int16_t(x2), int16_t(y2)});
      }
    }
  }
  *boxes = rects.data();
  return int(rects.size());
}

int64_t SMsgWriterV3::countRects(const Region& region, int64_t room) const {
  int64_t count = 0;
  const RgnRect* b = region.boxes();
  for (int64_t i = 0; i < region.numRects() && count <= room; i++) {
    // Rounds up to match getRects: a height of 100 at 64 gives 163 / 64 = 2 rows.
    int64_t rows = (b[i].y2 - b[i].y1 + maxRect.y - 1) / maxRect.y;
    int64_t cols = (b[i].x2 - b[i].x1 + maxRect.x - 1) / maxRect.x;
    count += rows * cols;
  }
  return count;
}

void SMsgWriterV3::writeUpdateHeader(int count) {
  realOS->writeU8(kMsgFramebufferUpdate);
  realOS->writeU8(0);
  realOS->writeU16(uint16_t(count));
}

bool SMsgWriterV3::writeUpdateRects(UpdateInfo& update, PixelBuffer* pb, PixelBuffer* nativePb,
                                    Region* written) {
  int room;
  if (nRectsInHeader) {
    // The header already counted these copies as pixels, so they must move now for the rectangles
    // to agree with it.
    if (copiesAsPixels) update.copiesToChanged();
    copiesAsPixels = false;
    room = changedRoom;
  } else {
    // Kept free: the rendered cursor the caller may add and the size change
    // that closes the update.
    int others = nRectsInUpdate + 1 + (desktopSizePending ? 1 : 0);
    if (update.copied.numRects() > kMaxRectsPerUpdate - others) update.copiesToChanged();
    // With the cursor already sent, a size change pending and 10 copies, others is 3 and room is
    // 65535 - 3 - 10 = 65522.
    room = kMaxRectsPerUpdate - others - int(update.copied.numRects());
  }
  if (countRects(update.changed, room) <= room)
    return SMsgWriter::writeUpdateRects(update, pb, nativePb, written);
  const RgnRect* boxes = nullptr;
  rectLimit = room;
  int n = getRects(update.changed, &boxes);
  Region sent;
  // Built before the base call because boxes points into rects, which the next getRects call
  // refills.
  regionUnionBoxes(sent.rgn(), boxes, n);
  try {
    SMsgWriter::writeUpdateRects(update, pb, nativePb, written);
  } catch (...) {
    // A limit left behind would cut short the getRects calls of later updates.
    rectLimit = -1;
    throw;
  }
  rectLimit = -1;
  written->intersectWith(sent);
  return false;
}

void SMsgWriterV3::writeFramebufferUpdateCounted(const UpdateInfo& update, int extra) {
  // Must be read before writePendingCursor, which clears the callback.
  int others = extra + (cursorCallback ? 1 : 0) + (desktopSizePending ? 1 : 0);
  copiesAsPixels = update.copied.numRects() > kMaxRectsPerUpdate - others;
  if (!copiesAsPixels) others += int(update.copied.numRects());
  if (others > kMaxRectsPerUpdate) throw plat::Exception("Too many rectangles for one update");
  const RgnRect* boxes = nullptr;
  int n = currentEncoder()->getRects(
      copiesAsPixels ? update.changed.united(update.copied) : update.changed, &boxes);
  PLAT_ASSERT(n >= 0);
  changedRoom = std::min(n, kMaxRectsPerUpdate - others);
  int count = others + changedRoom;
  writeUpdateHeader(count);
  nRectsInUpdate = 0;
  nRectsInHeader = count;
  writePendingCursor();
}

void SMsgWriterV3::writeFramebufferUpdateStart() {
  nRectsInUpdate = 0;
  nRectsInHeader = 0;
  if (!updateBuffer) updateBuffer = std::make_unique<rdr::MemOutStream>();
  os = updateBuffer.get();
  writePendingCursor();
}

void SMsgWriterV3::writeFramebufferUpdateEnd() {
  writePendingDesktopSize();
  PLAT_ASSERT(!nRectsInHeader || nRectsInUpdate == nRectsInHeader);
  if (os != realOS) {
    // Switched back before the check, so that the throw leaves later messages going to the real
    // stream.
    os = realOS;
    if (nRectsInUpdate > kMaxRectsPerUpdate) {
      // Never a header that announces fewer than follow.
      updateBuffer = std::make_unique<rdr::MemOutStream>();
      throw plat::Exception("Too many rectangles for one update");
    }
    writeUpdateHeader(nRectsInUpdate);
    os->writeBytes(updateBuffer->data(), updateBuffer->length());
    updateBuffer = std::make_unique<rdr::MemOutStream>();
  }
  updates++;
  nRectsInHeader = 0;
  os->flush();
}

}  // namespace rfb
