#include "kqcore/libs/rfb/SMsgWriterV3.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfb {

namespace {
constexpr Point kDefaultMaxRect(1920, 64);
[[maybe_unused]] const bool maxRectRegistered = (SMsgWriterV3::maxRectParam(), true);
}  // namespace

plat::StringParameter& SMsgWriterV3::maxRectParam() {
  static plat::StringParameter p("MaxRectV3", "Maximum Rect size for RFB protocol version 3",
                                 "1920,64", true);
  return p;
}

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
  bool collecting = os != realOS;
  realOS = conn->getOutStream();
  if (!collecting) os = realOS;
}

rdr::OutStream* SMsgWriterV3::startMsg(int type) {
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
  startRect(Rect(0, 0, 0, 0), kEncodingRaw, false);
  endRect(false);
}

int SMsgWriterV3::getRects(const Region& region, const RgnRect** boxes) {
  rects.clear();
  const RgnRect* b = region.boxes();
  int64_t n = region.numRects();
  for (int64_t i = 0; i < n; i++) {
    for (int y = b[i].y1; y < b[i].y2; y += maxRect.y) {
      int y2 = std::min<int>(b[i].y2, y + maxRect.y);
      for (int x = b[i].x1; x < b[i].x2; x += maxRect.x) {
        int x2 = std::min<int>(b[i].x2, x + maxRect.x);
        rects.push_back(RgnRect{int16_t(x), int16_t(y), int16_t(x2), int16_t(y2)});
      }
    }
  }
  *boxes = rects.data();
  return int(rects.size());
}

void SMsgWriterV3::writeUpdateHeader(int count) {
  realOS->writeU8(kMsgFramebufferUpdate);
  realOS->writeU8(0);
  realOS->writeU16(uint16_t(count));
}

void SMsgWriterV3::writeFramebufferUpdateCounted(const UpdateInfo& update, int extra) {
  const RgnRect* boxes = nullptr;
  int n = currentEncoder()->getRects(update.changed, &boxes);
  PLAT_ASSERT(n >= 0);
  int count = n + extra + int(update.copied.numRects()) + (cursorCallback ? 1 : 0) +
              (desktopSizePending ? 1 : 0);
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
    os = realOS;
    writeUpdateHeader(nRectsInUpdate);
    os->writeBytes(updateBuffer->data(), updateBuffer->length());
    updateBuffer = std::make_unique<rdr::MemOutStream>();
  }
  updates++;
  nRectsInHeader = 0;
  os->flush();
}

}  // namespace rfb
