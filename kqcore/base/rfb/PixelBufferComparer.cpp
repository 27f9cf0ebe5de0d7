#include "kqcore/base/rfb/PixelBufferComparer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether a tile's row differs: the whole rows of 8, 16 and 32 bpp tiles
// inline, the narrow last tile of a rect through memcmp.
inline bool tileRowDiffers(const uint8_t* a, const uint8_t* b, size_t n) {
#if defined(__SSE2__)
  auto equal16 = [&](size_t at) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
  };
  switch (n) {
    case 16:
      return _mm_movemask_epi8(equal16(0)) != 0xffff;
    case 32:
      return _mm_movemask_epi8(_mm_and_si128(equal16(0), equal16(16))) != 0xffff;
    case 64:
      return _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(equal16(0), equal16(16)),
                                             _mm_and_si128(equal16(32), equal16(48)))) != 0xffff;
    default:
      break;
  }
#endif
  return std::memcmp(a, b, n) != 0;
}

}  // namespace

PixelBufferComparer::PixelBufferComparer() : copy_(PixelFormat(), Rect(), nullptr) {
  copy_.preserveContents = true;
}

void PixelBufferComparer::setSource(PixelBuffer* pb) {
  source_ = pb;
  bands_.clear();
  bandBox_ = 0;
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
  const bool plain = plainPixelLoops();
  for (int64_t i = 0, n = all_.isEmpty() ? 0 : all_.numRects(); i < n; i++) {
    if (plain)
      compareRectByTiles(Rect(boxes[i]), u.changed);
    else
      compareRect(Rect(boxes[i]), u.changed);
  }
  // A copy whose result does not match the frame goes as pixels.
  u.copied.subtract(u.changed);
  if (u.copied.isEmpty()) u.copyDelta = Point();
  u.changed.unionWith(whole);
  copyFromSource(whole);
}

bool PixelBufferComparer::startBands(const Region& changed) {
  PLAT_ASSERT(source_);
  bands_.clear();
  bandBox_ = 0;
  if (copy_.getPF() != source_->getPF() || copy_.getRect() != source_->getRect()) return false;
  bands_ = changed.intersected(Region(source_->getRect()));
  if (bandsLeft()) bandY_ = bands_.boxes()[0].y1;
  return true;
}

bool PixelBufferComparer::nextBand(int rows, Region& changed) {
  if (!bandsLeft()) return false;
  const int64_t n = bands_.numRects();
  const RgnRect* boxes = bands_.boxes();
  const bool plain = plainPixelLoops();
  // Cut at whole tiles from the top of each run of boxes, as compare()
  // tiles each box from its top.
  const int step = (std::max(rows, 1) + kTileSize - 1) / kTileSize * kTileSize;
  for (int done = 0; bandBox_ < n && done < rows;) {
    // The boxes of one band of the region share its rows.
    const RgnRect& first = boxes[bandBox_];
    int64_t end = bandBox_ + 1;
    while (end < n && boxes[end].y1 == first.y1) end++;
    const int y2 = std::min<int>(first.y2, bandY_ + step);
    for (int64_t i = bandBox_; i < end; i++) {
      const Rect r(boxes[i].x1, bandY_, boxes[i].x2, y2);
      if (plain)
        compareRectByTiles(r, changed);
      else
        compareRect(r, changed);
    }
    done += y2 - bandY_;
    bandY_ = y2;
    if (y2 == first.y2) {
      bandBox_ = end;
      if (end < n) bandY_ = boxes[end].y1;
    }
  }
  return true;
}

bool PixelBufferComparer::checkRect(const Rect& r) {
  PixelBuffer* pb = source_;
  PLAT_ASSERT(pb);
  if (!pb->getRect().encloses(r)) [[unlikely]] {
    char a[64], b[64];
    PLAT_ASSERT_MSG(pb->getRect().encloses(r), "rect %s outside pb %s", r.format(a),
                    pb->getRect().format(b));
  }
  return !r.isEmpty();
}

PixelBufferComparer::Band PixelBufferComparer::bandOf(const Rect& r, int y, int h) {
  const int bpp = copy_.getPF().bpp / 8;
  const Rect band(r.tl.x, y, r.br.x, y + h);
  Band b;
  int ks = 0;
  b.kept = copy_.getPixelsRW(band, &ks);
  b.src = source_->getPixels(band, &b.srcStride);
  b.keptRow = int64_t(ks) * bpp;
  b.srcRow = int64_t(b.srcStride) * bpp;
  return b;
}

void PixelBufferComparer::compareRect(const Rect& r, Region& changed) {
  if (!checkRect(r)) return;
  const int bpp = copy_.getPF().bpp / 8;
  const bool simple = simpleRegions;
  const int tiles = (r.width() + kTileSize - 1) / kTileSize;
  const size_t tileBytes = size_t(kTileSize) * bpp, rowBytes = size_t(r.width()) * bpp;
  tileMarks_.resize(size_t(tiles));
  uint8_t* marks = tileMarks_.data();
  marked_.clear();
  for (int y = r.tl.y; y < r.br.y; y += kTileSize) {
    const int h = std::min(kTileSize, r.br.y - y);
    const auto [kept, src, keptRow, srcRow, ss] = bandOf(r, y, h);
    std::fill_n(marks, tiles, uint8_t(0));
    int markedCount = 0;
    // Row by row across the band: each run of tiles not yet marked is
    // compared with one memcmp, and only a run that differs tile by tile,
    // each difference marking its tile; the marked tiles' rows are copied,
    // so each tile is copied from its first differing row down, unseen.
    for (int j = 0; j < h; j++) {
      uint8_t* k = kept + j * keptRow;
      const uint8_t* s = src + j * srcRow;
      for (int t = 0; t < tiles && markedCount < tiles;) {
        if (marks[t]) {
          t++;
          continue;
        }
        int end = markedCount ? t + 1 : tiles;
        while (end < tiles && !marks[end]) end++;
        const size_t to = std::min(size_t(end) * tileBytes, rowBytes);
        // Once memcmp has seen a difference ahead, tiles are looked at one
        // by one up to it; after a differing tile the next is looked at
        // alone too, as changes come in clusters.
        bool ahead = false, near = false;
        for (size_t from = size_t(t) * tileBytes; from < to;) {
          if (!ahead && !near) {
            if (std::memcmp(k + from, s + from, to - from) == 0) break;
            ahead = true;
          }
          const size_t n = std::min(tileBytes, to - from);
          near = tileRowDiffers(k + from, s + from, n);
          if (near) {
            marks[from / tileBytes] = 1;
            markedCount++;
            ahead = false;
          }
          from += n;
        }
        t = end;
      }
      for (int t = 0; t < tiles && markedCount > 0;) {
        if (!marks[t]) {
          t++;
          continue;
        }
        int end = t + 1;
        while (end < tiles && marks[end]) end++;
        const size_t from = size_t(t) * tileBytes;
        std::memcpy(k + from, s + from, std::min(size_t(end) * tileBytes, rowBytes) - from);
        t = end;
      }
    }
    // A solid tile joins the changed tile before it, left to right.
    if (simple) {
      for (int t = 1; t < tiles; t++) {
        if (marks[t] || !marks[t - 1]) continue;
        const int w = std::min(kTileSize, r.br.x - (r.tl.x + t * kTileSize));
        if (isSolidTile(src + size_t(t) * tileBytes, ss, w, h, bpp)) {
          marks[t] = 1;
          markedCount++;
        }
      }
    }
    if (!markedCount) continue;
    // The band's runs of marked tiles, one union.
    runs_.clear();
    for (int t = 0; t < tiles;) {
      if (!marks[t]) {
        t++;
        continue;
      }
      int end = t + 1;
      while (end < tiles && marks[end]) end++;
      const auto box = static_cast<RgnRect>(
          Rect(r.tl.x + t * kTileSize, y, std::min(r.tl.x + end * kTileSize, r.br.x), y + h));
      if (!box.isEmpty()) runs_.push_back(box);
      t = end;
    }
    if (runs_.empty()) continue;
    const RgnRect extents{runs_.front().x1, runs_.front().y1, runs_.back().x2, runs_.back().y2};
    bandMarks_.setExtentsAndBoxes(extents, int64_t(runs_.size()), runs_.data());
    marked_.unionWith(bandMarks_);
  }
  changed.unionWith(marked_);
}

void PixelBufferComparer::compareRectByTiles(const Rect& r, Region& changed) {
  if (!checkRect(r)) return;
  const int bpp = copy_.getPF().bpp / 8;
  const bool simple = simpleRegions;
  marked_.clear();
  Rect last;  // the last marked tile; empty while there is none
  for (int y = r.tl.y; y < r.br.y; y += kTileSize) {
    const int h = std::min(kTileSize, r.br.y - y);
    const auto [kept, src, keptRow, srcRow, ss] = bandOf(r, y, h);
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
