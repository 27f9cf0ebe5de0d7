#include "kqcore/base/rfb/PixelBufferComparer.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/PixelOps.h"

namespace rfb {

namespace {

plat::BoolParameter simpleRegions(
    "SimpleRegions",
    "Whether to try to simplify update regions containing blocks of solid colour which haven't "
    "actually changed",
    false, true);

// Every row of the tile equals its top-left pixel repeated.
bool isSolidTile(const uint8_t* p, int stride, int w, int h, int bpp) {
  uint8_t row[PixelBufferComparer::kTileSize * 4];
  for (int i = 0; i < w; i++) std::memcpy(row + i * bpp, p, size_t(bpp));
  size_t rowBytes = size_t(w) * bpp;
  for (int j = 0; j < h; j++)
    if (std::memcmp(p + int64_t(j) * stride * bpp, row, rowBytes) != 0) return false;
  return true;
}

}  // namespace

PixelBufferComparer::PixelBufferComparer() : copy_(PixelFormat(), Rect(), nullptr) {
  copy_.preserveContents = true;
}

void PixelBufferComparer::setSource(PixelBuffer* pb) {
  source_ = pb;
  if (pb) {
    copy_.setColourMap(pb->getColourMap());
    return;
  }
  copy_.setColourMap(nullptr);
  copy_.resize(Point(0, 0));
}

Region PixelBufferComparer::syncCopy(UpdateInfo* u) {
  PixelBuffer* pb = source_;
  PLAT_ASSERT(pb);
  Region whole;
  const Rect& rect = pb->getRect();
  if (copy_.getPF() != pb->getPF()) {
    whole.reset(rect);
    copy_.setPF(pb->getPF());
    if (u) {
      u->copied.clear();
      u->copyDelta = Point();
      u->changed.clear();
    }
  }
  if (copy_.getRect() == rect) return whole;
  whole.unionWith(Region(rect).subtract(Region(copy_.getRect())));
  copy_.moveTo(rect.tl);
  copy_.resize(rect.br.subtract(rect.tl));
  if (u) u->clip(Region(rect));
  return whole;
}

void PixelBufferComparer::compare(UpdateInfo& u) {
  Region whole = syncCopy(&u);
  u.clip(Region(source_->getRect()));
  // The kept copy now shows what the viewer will after the copy.
  copy_.copyRegion(u.copied, u.copyDelta);
  all_.setUnion(u.changed, u.copied);
  u.changed.setExtentsAndBoxes(RgnRect{0, 0, 0, 0}, 0, nullptr);
  const RgnRect* boxes = all_.boxes();
  for (int64_t i = 0, n = all_.isEmpty() ? 0 : all_.numRects(); i < n; i++)
    compareRect(Rect(boxes[i]), u.changed);
  // A copy whose result does not match the frame goes as pixels.
  u.copied.subtract(u.changed);
  if (u.copied.isEmpty()) u.copyDelta = Point();
  u.changed.unionWith(whole);
  copyFromSource(whole);
}

void PixelBufferComparer::compareRect(const Rect& r, Region& changed) {
  PixelBuffer* pb = source_;
  PLAT_ASSERT(pb);
  if (!pb->getRect().encloses(r)) [[unlikely]] {
    char a[64], b[64];
    PLAT_ASSERT_MSG(pb->getRect().encloses(r), "rect %s outside pb %s", r.format(a),
                    pb->getRect().format(b));
  }
  if (r.isEmpty()) return;
  const int bpp = copy_.getPF().bpp / 8;
  const bool simple = simpleRegions;
  marked_.clear();
  Rect last;  // the last marked tile; empty while there is none
  for (int y = r.tl.y; y < r.br.y; y += kTileSize) {
    const int h = std::min(kTileSize, r.br.y - y);
    const Rect band(r.tl.x, y, r.br.x, y + h);
    int ks = 0, ss = 0;
    uint8_t* kept = copy_.getPixelsRW(band, &ks);
    const uint8_t* src = pb->getPixels(band, &ss);
    const int64_t keptRow = int64_t(ks) * bpp, srcRow = int64_t(ss) * bpp;
    // Whole rows first: a row equal across the band is equal in every tile,
    // so an unchanged band costs one memcmp per row, and in a changed band
    // only the rows that differ are compared tile by tile.
    bool rowEqual[kTileSize];
    bool bandEqual = true;
    const size_t bandRowBytes = size_t(r.width()) * bpp;
    for (int j = 0; j < h; j++) {
      rowEqual[j] = std::memcmp(kept + j * keptRow, src + j * srcRow, bandRowBytes) == 0;
      bandEqual = bandEqual && rowEqual[j];
    }
    if (bandEqual) continue;
    for (int x = r.tl.x; x < r.br.x; x += kTileSize) {
      const int w = std::min(kTileSize, r.br.x - x);
      const size_t rowBytes = size_t(w) * bpp;
      const int64_t off = int64_t(x - r.tl.x) * bpp;
      bool mark = false;
      for (int j = 0; j < h; j++) {
        if (rowEqual[j] ||
            std::memcmp(kept + j * keptRow + off, src + j * srcRow + off, rowBytes) == 0)
          continue;
        // From the first differing row down everything is copied unseen.
        for (; j < h; j++) std::memcpy(kept + j * keptRow + off, src + j * srcRow + off, rowBytes);
        mark = true;
        break;
      }
      if (!mark && simple && !last.isEmpty() && last.tl.y == y && last.br.x == x &&
          isSolidTile(src + off, ss, w, h, bpp))
        mark = true;
      if (mark) {
        last = Rect(x, y, x + w, y + h);
        marked_.unionWith(Region(last));
      }
    }
  }
  changed.unionWith(marked_);
}

void PixelBufferComparer::copyFromSource(const Region& region) {
  PLAT_ASSERT(source_);
  copyRegionTiled(*source_, Point(0, 0), copy_, region, Point(kStripWidth, kStripHeight));
}

}  // namespace rfb
