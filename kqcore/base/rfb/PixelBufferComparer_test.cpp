#include "kqcore/base/rfb/PixelBufferComparer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Configuration.h"

namespace rfb {
namespace {

const PixelFormat kPF = pixelFormatRgb888();

bool samePixels(const FullFramePixelBuffer& a, const FullFramePixelBuffer& b, const Rect& r) {
  for (int y = r.tl.y; y < r.br.y; y++)
    for (int x = r.tl.x; x < r.br.x; x++)
      if (a.getPixel(Point(x, y)) != b.getPixel(Point(x, y))) return false;
  return true;
}

bool samePixels(const FullFramePixelBuffer& a, const FullFramePixelBuffer& b, const Region& r) {
  const RgnRect* boxes = r.boxes();
  for (int64_t i = 0, n = r.isEmpty() ? 0 : r.numRects(); i < n; i++)
    if (!samePixels(a, b, Rect(boxes[i]))) return false;
  return true;
}

void randomFill(ManagedPixelBuffer& pb, std::mt19937& rng) {
  for (int y = 0; y < pb.height(); y++)
    for (int x = 0; x < pb.width(); x++) pb.setPixel(Point(x, y), rng() & 0xffffff);
}

// A source and a comparer that has seen it once.
struct Synced {
  ManagedPixelBuffer src;
  PixelBufferComparer cmp;
  explicit Synced(int w, int h, uint32_t seed = 1) : src(kPF, Rect(0, 0, w, h)) {
    std::mt19937 rng(seed);
    randomFill(src, rng);
    cmp.setSource(&src);
    UpdateInfo first;
    cmp.compare(first);
  }
  UpdateInfo compareChanged(const Region& changed) {
    UpdateInfo u;
    u.changed = changed;
    cmp.compare(u);
    return u;
  }
};

class SimpleRegionsSetting {
 public:
  explicit SimpleRegionsSetting(bool on) : p_(plat::Configuration::global().get("SimpleRegions")) {
    p_->setParam(on ? "1" : "0", plat::kPriorityPreference);
  }
  ~SimpleRegionsSetting() { p_->unsetParam(plat::kPriorityPreference, false); }

 private:
  plat::ConfigParameter* p_;
};

TEST(PixelBufferComparer, FirstComparisonSendsTheWholeFrame) {
  ManagedPixelBuffer src(kPF, Rect(0, 0, 50, 40));
  std::mt19937 rng(3);
  randomFill(src, rng);
  PixelBufferComparer cmp;
  cmp.setSource(&src);
  UpdateInfo u;
  u.copied = Region(Rect(0, 0, 10, 10));
  u.copyDelta = Point(5, 0);
  u.changed = Region(Rect(20, 20, 30, 30));
  cmp.compare(u);
  EXPECT_TRUE(u.copied.isEmpty());
  EXPECT_EQ(u.copyDelta, Point());
  EXPECT_EQ(u.changed, Region(src.getRect()));
  EXPECT_TRUE(samePixels(cmp.getKeptCopy(), src, src.getRect()));
}

TEST(PixelBufferComparer, OnlyDifferingTilesStay) {
  Synced s(100, 100);
  EXPECT_TRUE(s.compareChanged(Region(Rect(0, 0, 100, 100))).changed.isEmpty());

  s.src.setPixel(Point(17, 3), 0x123456);
  EXPECT_EQ(s.compareChanged(Region(Rect(0, 0, 100, 100))).changed, Region(Rect(16, 0, 32, 16)));
  EXPECT_TRUE(samePixels(s.cmp.getKeptCopy(), s.src, s.src.getRect()));

  // Tiles start at the compared rect, not at a screen grid.
  s.src.setPixel(Point(30, 10), 0x654321);
  EXPECT_EQ(s.compareChanged(Region(Rect(5, 5, 37, 21))).changed, Region(Rect(21, 5, 37, 21)));
}

TEST(PixelBufferComparer, CopiesAreConfirmedByTheFrame) {
  Synced s(64, 32);
  // The desktop moved (0, 0, 16, 32) right by 32, then changed one pixel of
  // the destination's lower tile: only the upper tile stays a copy.
  s.src.copyRect(Rect(32, 0, 48, 32), Point(32, 0));
  s.src.setPixel(Point(40, 20), 0xabcdef);
  UpdateInfo u;
  u.copied = Region(Rect(32, 0, 48, 32));
  u.copyDelta = Point(32, 0);
  s.cmp.compare(u);
  EXPECT_EQ(u.copied, Region(Rect(32, 0, 48, 16)));
  EXPECT_EQ(u.changed, Region(Rect(32, 16, 48, 32)));
  EXPECT_EQ(u.copyDelta, Point(32, 0));
  EXPECT_TRUE(samePixels(s.cmp.getKeptCopy(), s.src, s.src.getRect()));
}

TEST(PixelBufferComparer, FormatAndSizeChanges) {
  Synced s(80, 60);
  // Grown: the L-shaped new area goes whole, the old area is compared.
  s.src.preserveContents = true;
  s.src.resize(Point(100, 70));
  std::mt19937 rng(9);
  for (int y = 60; y < 70; y++)
    for (int x = 0; x < 100; x++) s.src.setPixel(Point(x, y), rng() & 0xffffff);
  for (int y = 0; y < 60; y++)
    for (int x = 80; x < 100; x++) s.src.setPixel(Point(x, y), rng() & 0xffffff);
  s.src.setPixel(Point(5, 5), 0x111111);
  UpdateInfo u = s.compareChanged(Region(Rect(0, 0, 80, 60)));
  Region want = Region(Rect(0, 0, 100, 70)).subtract(Region(Rect(0, 0, 80, 60)));
  want.unionWith(Region(Rect(0, 0, 16, 16)));
  EXPECT_EQ(u.changed, want);
  EXPECT_TRUE(samePixels(s.cmp.getKeptCopy(), s.src, s.src.getRect()));

  // A new format drops the update: everything goes.
  s.src.setPF(pixelFormatBgr888());
  randomFill(s.src, rng);
  u.copied = Region(Rect(0, 0, 8, 8));
  u.copyDelta = Point(1, 1);
  u.changed = Region(Rect(50, 50, 60, 60));
  s.cmp.compare(u);
  EXPECT_TRUE(u.copied.isEmpty());
  EXPECT_EQ(u.changed, Region(s.src.getRect()));
  EXPECT_EQ(s.cmp.getKeptCopy().getPF(), pixelFormatBgr888());
  EXPECT_TRUE(samePixels(s.cmp.getKeptCopy(), s.src, s.src.getRect()));
}

TEST(PixelBufferComparer, SolidTilesJoinAChangedRunOnlyWhenAsked) {
  for (bool simple : {false, true}) {
    SimpleRegionsSetting setting(simple);
    ManagedPixelBuffer src(kPF, Rect(0, 0, 64, 16));
    src.fillRect(src.getRect(), 0);
    for (int x = 48; x < 64; x++) src.setPixel(Point(x, x % 5), 0xffffff);  // patterned tile
    PixelBufferComparer cmp;
    cmp.setSource(&src);
    UpdateInfo first;
    cmp.compare(first);
    src.setPixel(Point(3, 3), 0x00ff00);
    UpdateInfo u;
    u.changed = Region(src.getRect());
    cmp.compare(u);
    EXPECT_EQ(u.changed, Region(Rect(0, 0, simple ? 48 : 16, 16))) << simple;
  }
}

TEST(PixelBufferComparer, RectOutsideTheSourceIsFatal) {
  Synced s(20, 20);
  Region out;
  EXPECT_DEATH(s.cmp.compareRect(Rect(10, 10, 30, 20), out),
               "Assertion 'pb->getRect\\(\\).encloses\\(r\\)' failed at "
               "kqcore/base/rfb/PixelBufferComparer:[0-9]+: rect 10,10 to 30,20 outside pb 0,0 to "
               "20,20");
}

// Randomised frames of 8, 16 and 32 bpp, with and without SimpleRegions:
// the row-wise comparison keeps exactly the tiles the tile-by-tile one
// keeps, over rects at odd places and sizes, and leaves the same kept copy.
TEST(PixelBufferComparer, RowWiseComparisonKeepsWhatTileWiseKeeps) {
  const PixelFormat formats[] = {pixelFormatPal8(), pixelFormatRgb565(), kPF};
  std::mt19937 rng(77);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (bool simple : {false, true}) {
    SimpleRegionsSetting setting(simple);
    for (const PixelFormat& pf : formats) {
      SCOPED_TRACE(testing::Message() << pf.bpp << " bpp, SimpleRegions " << simple);
      const int W = 83, H = 61;
      const Rect screen(0, 0, W, H);
      ManagedPixelBuffer src(pf, screen);
      src.fillRect(screen, 0);
      PixelBufferComparer rows, tiles;
      rows.setSource(&src);
      tiles.setSource(&src);
      UpdateInfo first;
      rows.compare(first);
      first = UpdateInfo();
      tiles.compare(first);
      const uint32_t mask = pf.bpp == 32 ? 0xffffffu : (1u << pf.bpp) - 1;
      for (int round = 0; round < 120; round++) {
        // Scattered pixels, solid blocks, single rows and noise.
        for (int e = rnd(0, 5); e > 0; e--) {
          int x = rnd(0, W - 1), y = rnd(0, H - 1);
          Rect r = Rect(x, y, x + rnd(1, 40), y + rnd(1, 20)).intersect(screen);
          switch (rnd(0, 3)) {
            case 0:
              src.setPixel(Point(x, y), rng() & mask);
              break;
            case 1:
              src.fillRect(r, rnd(0, 3) & mask);
              break;
            case 2:
              src.fillRect(Rect(r.tl.x, r.tl.y, r.br.x, r.tl.y + 1), rng() & mask);
              break;
            default:
              for (int py = r.tl.y; py < r.br.y; py++)
                for (int px = r.tl.x; px < r.br.x; px++) src.setPixel(Point(px, py), rng() & mask);
          }
        }
        int x = rnd(0, W - 1), y = rnd(0, H - 1);
        const Rect r =
            rnd(0, 4) == 0 ? screen : Rect(x, y, x + rnd(1, W), y + rnd(1, H)).intersect(screen);
        Region byRows, byTiles;
        rows.compareRect(r, byRows);
        tiles.compareRectByTiles(r, byTiles);
        ASSERT_EQ(byRows, byTiles) << "round " << round << " rect " << r.tl.x << "," << r.tl.y
                                   << " " << r.width() << "x" << r.height();
        ASSERT_EQ(std::memcmp(rows.getKeptCopy().data(), tiles.getKeptCopy().data(),
                              size_t(src.sizeBytes())),
                  0)
            << "round " << round;
      }
    }
  }
}

// Compared band by band, in bands of any height, an update's changed region
// keeps exactly the tiles that compare() keeps and leaves the same kept
// copy, over many updates of several boxes at odd places; a size change
// still goes through compare().
TEST(PixelBufferComparer, BandsKeepWhatTheWholeComparisonKeeps) {
  const int W = 90, H = 150;
  const Rect screen(0, 0, W, H);
  std::mt19937 rng(5);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  ManagedPixelBuffer src(kPF, screen);
  randomFill(src, rng);
  PixelBufferComparer banded, whole;
  for (PixelBufferComparer* c : {&banded, &whole}) {
    c->setSource(&src);
    UpdateInfo first;
    c->compare(first);
  }
  for (int round = 0; round < 150; round++) {
    Region changed;
    for (int e = rnd(1, 4); e > 0; e--) {
      int x = rnd(0, W - 1), y = rnd(0, H - 1);
      Rect r = Rect(x, y, x + rnd(1, 60), y + rnd(1, 90)).intersect(screen);
      changed.unionWith(Region(r));
      // Some of it really changes: a block, or a few pixels.
      if (rnd(0, 1))
        src.fillRect(Rect(r.tl.x, r.tl.y, r.br.x, r.tl.y + rnd(1, r.height())), rng() & 0xffffff);
      else
        for (int k = rnd(0, 3); k > 0; k--)
          src.setPixel(Point(rnd(r.tl.x, r.br.x - 1), rnd(r.tl.y, r.br.y - 1)), rng() & 0xffffff);
    }
    UpdateInfo u;
    u.changed = changed;
    whole.compare(u);
    ASSERT_TRUE(banded.startBands(changed));
    Region byBands;
    const int rows = std::vector<int>{1, 16, 17, 64, 1000}[size_t(rnd(0, 4))];
    while (banded.nextBand(rows, byBands)) {
    }
    EXPECT_FALSE(banded.bandsLeft());
    ASSERT_EQ(byBands, u.changed) << "round " << round << ", bands of " << rows;
    ASSERT_EQ(std::memcmp(banded.getKeptCopy().data(), whole.getKeptCopy().data(),
                          size_t(src.sizeBytes())),
              0)
        << "round " << round;
  }
  src.resize(Point(W, H + 1));
  EXPECT_FALSE(banded.startBands(Region(screen)));
}

// Applies an update to a viewer's frame: the copy first, then the changed
// pixels from the source.
void applyUpdate(const UpdateInfo& u, PixelBuffer& src, ManagedPixelBuffer& viewer) {
  viewer.copyRegion(u.copied, u.copyDelta);
  const RgnRect* boxes = u.changed.boxes();
  for (int64_t i = 0, n = u.changed.isEmpty() ? 0 : u.changed.numRects(); i < n; i++) {
    Rect box(boxes[i]);
    int stride = 0;
    const uint8_t* p = src.getPixels(box, &stride);
    viewer.imageRect(box, p, stride);
  }
}

// A simulated desktop: random changes (some reported without any real
// change), scrolls and window moves, tracked, compared and sent. Applying
// each update to a viewer's copy must reproduce the source, both for the
// tracker's update as it is (the comparison would hide a tracker that loses
// changes) and for the compared one; and the comparer must drop exactly the
// tiles whose pixels the viewer already has.
TEST(DesktopSimulation, UpdatesReproduceTheSourceAndDropOnlyUnchangedTiles) {
  const int W = 160, H = 96, T = PixelBufferComparer::kTileSize;
  const Rect screen(0, 0, W, H);
  std::mt19937 rng(2024);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto randomRect = [&](int maxW, int maxH) {
    int x = rnd(-8, W - 4), y = rnd(-8, H - 4);
    return Rect(x, y, x + rnd(1, maxW), y + rnd(1, maxH)).intersect(screen);
  };

  ManagedPixelBuffer src(kPF, screen), viewer(kPF, screen), rawViewer(kPF, screen),
      expectedKept(kPF, screen);
  randomFill(src, rng);
  viewer.fillRect(screen, 0);
  rawViewer.fillRect(screen, 0);
  SimpleUpdateTracker tracker;
  PixelBufferComparer cmp;
  cmp.setSource(&src);
  tracker.addChanged(Region(screen));

  int drops = 0, copiesSent = 0;
  for (int round = 0; round < 250; round++) {
    for (int e = round == 0 ? 0 : rnd(1, 4); e > 0; e--) {
      int kind = rnd(0, 9);
      Rect r = randomRect(70, 50);
      if (r.isEmpty()) continue;
      if (kind <= 2) {  // reported, but nothing changed
        tracker.addChanged(Region(r));
      } else if (kind <= 4) {  // a few pixels of a reported area
        for (int k = rnd(1, 3); k > 0; k--)
          src.setPixel(Point(rnd(r.tl.x, r.br.x - 1), rnd(r.tl.y, r.br.y - 1)), rng() & 0xffffff);
        tracker.addChanged(Region(r));
      } else if (kind == 5) {
        src.fillRect(r, rng() & 0xffffff);
        tracker.addChanged(Region(r));
      } else {
        // A scroll or a window move: the pixels of r come from r - delta,
        // where that lies on the screen; a move also exposes its old place.
        Point d = kind <= 7 ? Point(0, rnd(-12, 12)) : Point(rnd(-40, 40), rnd(-30, 30));
        Rect moved = r.intersect(screen.translate(d));
        if (moved.isEmpty()) continue;
        src.copyRect(moved, d);
        tracker.addCopied(Region(moved), d);
        if (kind == 9) {
          Region exposed = Region(moved.translate(Point(-d.x, -d.y))).subtract(Region(moved));
          const RgnRect* b = exposed.boxes();
          for (int64_t i = 0, n = exposed.isEmpty() ? 0 : exposed.numRects(); i < n; i++)
            src.fillRect(Rect(b[i]), 0x202020);
          tracker.addChanged(exposed);
        }
      }
    }

    bool whole = rnd(0, 3) != 0;
    Region clip(whole ? screen : randomRect(W, H));
    UpdateInfo u = tracker.getUpdateInfo(clip);
    applyUpdate(u, src, rawViewer);
    ASSERT_TRUE(samePixels(rawViewer, src, clip)) << "tracker, round " << round;
    if (whole) {
      ASSERT_TRUE(samePixels(rawViewer, src, screen)) << "tracker, round " << round;
    }

    // What the comparer must leave: the tiles of every box of the update
    // whose pixels differ from the viewer's after the copy.
    std::memcpy(expectedKept.data(), viewer.data(), size_t(viewer.sizeBytes()));
    expectedKept.copyRegion(u.copied, u.copyDelta);
    Region all = u.changed.united(u.copied), wantChanged;
    const RgnRect* boxes = all.boxes();
    for (int64_t i = 0, n = all.isEmpty() ? 0 : all.numRects(); i < n; i++) {
      Rect box(boxes[i]);
      for (int y = box.tl.y; y < box.br.y; y += T)
        for (int x = box.tl.x; x < box.br.x; x += T) {
          Rect tile(x, y, std::min(x + T, box.br.x), std::min(y + T, box.br.y));
          if (!samePixels(expectedKept, src, tile))
            wantChanged.unionWith(Region(tile));
          else if (round > 0)
            drops++;
        }
    }
    Region wantCopied = u.copied.subtracted(wantChanged);
    if (round == 0) wantChanged = Region(screen);

    cmp.compare(u);
    ASSERT_EQ(u.changed, wantChanged) << "round " << round;
    ASSERT_EQ(u.copied, wantCopied) << "round " << round;
    if (!u.copied.isEmpty()) copiesSent++;

    applyUpdate(u, src, viewer);
    ASSERT_TRUE(samePixels(viewer, cmp.getKeptCopy(), screen)) << "round " << round;
    ASSERT_TRUE(samePixels(viewer, src, clip)) << "round " << round;
    if (whole) {
      ASSERT_TRUE(samePixels(viewer, src, screen)) << "round " << round;
    }
  }
  // The run exercised both halves of the comparison.
  EXPECT_GT(drops, 100);
  EXPECT_GT(copiesSent, 20);
}

}  // namespace
}  // namespace rfb
