// Frame comparison: keeps a copy of the frame as last sent and drops from
// each update the 16 x 16 tiles whose pixels did not change. The kept copy
// is brought up to date by the comparison itself, so each pixel is compared
// and copied once.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/base/rfb/UpdateTracker.h"

namespace rfb {

class PixelBufferComparer {
 public:
  static constexpr int kTileSize = 16;
  // Refresh strips of copyFromSource.
  static constexpr int kStripWidth = 2048;
  static constexpr int kStripHeight = 16;

  PixelBufferComparer();
  PixelBufferComparer(const PixelBufferComparer&) = delete;
  PixelBufferComparer& operator=(const PixelBufferComparer&) = delete;

  // The buffer watched (not owned); format and size follow at the next
  // comparison. Null releases the kept frame.
  void setSource(PixelBuffer* pb);
  PixelBuffer* getSource() const { return source_; }

  // Rewrites u in place: changed keeps only the tiles that differ (plus
  // what syncCopy says must go whole), copied only what the frame confirms.
  void compare(UpdateInfo& u);
  // Brings the kept copy to the source's format and size; answers the area
  // that must be sent whole. u (may be null) is emptied on a format change
  // and clipped to the new rect on a size change.
  Region syncCopy(UpdateInfo* u);
  // The changed region of an update without copies, compared a band at a
  // time so that the first of it can be sent while the rest is not yet
  // compared. startBands takes it (false when the kept copy must change
  // format or size first: compare() does that); each nextBand compares at
  // least `rows` more of its rows, in whole tiles cut as compare() cuts
  // them, and adds the tiles that differ to `changed`; false once all is
  // compared. Together they drop exactly what compare() drops.
  bool startBands(const Region& changed);
  bool nextBand(int rows, Region& changed);
  bool bandsLeft() const { return !bands_.isEmpty() && bandBox_ < bands_.numRects(); }
  // Compares r (inside the source) tile by tile, copying differing rows
  // into the kept copy; adds the tiles that differ to `changed`.
  void compareRect(const Rect& r, Region& changed);
  // The same result, reached a tile at a time with a comparison per tile
  // row: the plain form compareRect replaced, kept as the reference of its
  // tests and benchmarks (compare takes it under plainPixelLoops).
  void compareRectByTiles(const Rect& r, Region& changed);
  // Copies the source's pixels of the region into the kept copy.
  void copyFromSource(const Region& region);

  const ManagedPixelBuffer& getKeptCopy() const { return copy_; }

 private:
  // The rows of a band of a compared rect in the kept copy and the source;
  // strides in bytes.
  struct Band {
    uint8_t* kept = nullptr;
    const uint8_t* src = nullptr;
    int64_t keptRow = 0, srcRow = 0;
    int srcStride = 0;  // in pixels
  };
  // Asserts that r lies inside the source; false when it is empty.
  bool checkRect(const Rect& r);
  Band bandOf(const Rect& r, int y, int h);

  PixelBuffer* source_ = nullptr;
  ManagedPixelBuffer copy_;
  // What startBands took, the box that nextBand is in and its next row.
  Region bands_;
  int64_t bandBox_ = 0;
  int bandY_ = 0;
  // Per-call scratch regions, kept for their blocks.
  Region all_, marked_, bandMarks_;
  // Per band: whether each tile is marked, and the boxes of marked runs.
  std::vector<uint8_t> tileMarks_;
  std::vector<RgnRect> runs_;
};

}  // namespace rfb
