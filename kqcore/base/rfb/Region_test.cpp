/*
 * Tests Region mostly by comparing it with a region built in a simpler way, such as uniting
 * rectangles one at a time. threeBoxes() is the common sample; written() and readAll() carry
 * regions through the stream form, and streamForm() builds its bytes by hand so that malformed
 * input can be fed in. DripStream cuts the input short to test resuming. Random tests use fixed
 * seeds, so a failure repeats.
 */
#include "kqcore/base/rfb/Region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace rfb {
namespace {

// Input that hands out only as many bytes as the test allows so far.
class DripStream : public rdr::InStream {
 public:
  // The pointers are taken from d_, since d has been moved from. With ptr equal to end, the first
  // read has to go through overrun().
  explicit DripStream(std::vector<uint8_t> d) : d_(std::move(d)) {
    ptr = end = checkpointPtr = d_.data();
  }
  // n is a total from the start of the data, not an addition to what was allowed before.
  void allow(int n) { avail_ = std::min<int>(int(d_.size()), n); }
  int pos() override { return int(ptr - d_.data()); }

 protected:
  // Returning false means there is nothing more for now, which the reader sees as a
  // BlockException.
  bool overrun(int) override {
    const uint8_t* lim = d_.data() + avail_;
    if (end >= lim) return false;
    end = lim;
    return true;
  }

 private:
  std::vector<uint8_t> d_;
  int avail_ = 0;
};

// count and ext are written as given, so they need not agree with boxes.
std::vector<uint8_t> streamForm(int count, RgnRect ext, const std::vector<RgnRect>& boxes) {
  std::vector<uint8_t> v;
  auto put16 = [&](int x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
  };
  put16(count);
  for (int x : {ext.x1, ext.y1, ext.x2, ext.y2}) put16(x);
  for (const RgnRect& b : boxes)
    for (int x : {b.x1, b.y1, b.x2, b.y2}) put16(x);
  return v;
}

std::vector<uint8_t> written(const Region& r) {
  rdr::MemOutStream os;
  r.write(os);
  return std::vector<uint8_t>(os.data(), os.data() + os.length());
}

Region readAll(const std::vector<uint8_t>& bytes, const Rect* clip = nullptr) {
  rdr::MemInStream is(bytes.data(), int(bytes.size()));
  Region r;
  int state = -1;
  r.read(is, state, clip);
  // A finished read must put state back to -1, ready for the next region.
  EXPECT_EQ(state, -1);
  return r;
}

// Two boxes in the band 0..10 and one in 10..20. The bands touch but differ in box count, so they
// stay apart and the region keeps three boxes.
Region threeBoxes() {
  Rect rects[] = {{0, 0, 10, 10}, {20, 0, 30, 10}, {5, 10, 15, 20}};
  Region r;
  r.addRects(3, rects);
  return r;
}

TEST(Region, RectConversionClamps) {
  Region r(Rect(-40000, 5, 40000, 10));
  EXPECT_EQ(r.numRects(), 1);
  EXPECT_EQ(r.getBoundingRect(), Rect(-32768, 5, 32767, 10));
  // The right edge lies left of the left edge, so the rectangle covers nothing.
  EXPECT_TRUE(Region(Rect(100, 100, 50, 200)).isEmpty());
  EXPECT_EQ(Rect(RgnRect(Rect(-40000, 0, 1, 1))), Rect(-32768, 0, 1, 1));
}

// Rectangles are clamped one by one before they are united, however many.
TEST(Region, AddRectsMatchesUnitingOneAtATime) {
  std::mt19937 rng(99);
  // The range -40000..39999 reaches past 16 bits on both sides, so clamping comes into play.
  auto coord = [&rng] { return int(rng() % 80000) - 40000; };
  // The sizes fall on both sides of the 16-box stack array used by addRects().
  for (int n : {3, 40, 400}) {
    std::vector<Rect> rects;
    for (int i = 0; i < n; i++) {
      int x = coord(), y = coord();
      // Heights start at -2000, so some of the rectangles can be inverted.
      rects.emplace_back(x, y, x + int(rng() % 30000), y + int(rng() % 30000) - 2000);
    }
    // An empty start takes the swap path in addRects(), the other one the union path.
    for (const Region& start : {Region(), threeBoxes()}) {
      Region want = start, got = start;
      for (const Rect& r : rects) want.unionWith(r);
      got.addRects(n, rects.data());
      EXPECT_EQ(got, want) << "n " << n << "\n" << got.debugText().c_str();
      EXPECT_EQ(got.getBoundingRect(), want.getBoundingRect());
    }
  }
}

TEST(Region, CopyMoveSwap) {
  Region a = threeBoxes();
  Region b = a;
  EXPECT_EQ(a, b);
  Region c = std::move(b);
  EXPECT_TRUE(b.isEmpty());
  EXPECT_EQ(c, a);
  Region d(Rect(0, 0, 1, 1));
  d.swap(c);
  EXPECT_EQ(d, a);
  EXPECT_EQ(c, Region(Rect(0, 0, 1, 1)));
  d = Region();
  EXPECT_TRUE(d.isEmpty());
}

// The header takes 2 bytes of count and 8 of extents; boxes follow at 8 bytes each only from two
// up, so three boxes need 10 + 24 = 34.
TEST(Region, StreamFormSizesAndRoundTrip) {
  struct Case {
    Region r;
    size_t bytes;
    int count;
  } cases[] = {
      {Region(), 10, 0},
      {Region(Rect(1, 2, 3, 4)), 10, 1},
      {threeBoxes(), 34, 3},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> w = written(c.r);
    ASSERT_EQ(w.size(), c.bytes);
    EXPECT_EQ((w[0] << 8) | w[1], c.count);
    EXPECT_EQ(readAll(w), c.r);
  }
  std::vector<uint8_t> one = written(Region(Rect(-3, 2, 30, 4)));
  EXPECT_EQ(one, streamForm(1, RgnRect{-3, 2, 30, 4}, {}));
}

TEST(Region, EmptyExtentsReadAsEmpty) {
  // A count of 1 does not promise a box: these extents have zero width.
  EXPECT_TRUE(readAll(streamForm(1, RgnRect{5, 5, 5, 9}, {})).isEmpty());
  EXPECT_TRUE(readAll(streamForm(0, RgnRect{5, 5, 5, 5}, {})).isEmpty());
}

TEST(Region, ReadResumesWhereTheStreamRanDry) {
  Region want = threeBoxes();
  DripStream is(written(want));
  Region r;
  int state = -1;
  // 20 bytes cover the 10-byte header, the first box and 2 bytes of the second, so the read stops
  // with state 1.
  is.allow(20);
  EXPECT_THROW(r.read(is, state), rdr::BlockException);
  EXPECT_EQ(state, 1);
  is.allow(1000);
  r.read(is, state);
  EXPECT_EQ(state, -1);
  EXPECT_EQ(r, want);
}

// Boxes from the agent are checked; whatever breaks the band rules is
// rebuilt as the union of the boxes, and lying extents are recomputed.
TEST(Region, MalformedStreamFormIsNormalised) {
  struct Case {
    const char* what;
    std::vector<RgnRect> boxes;
  } cases[] = {
      {"bands out of order", {{0, 10, 5, 20}, {0, 0, 5, 5}}},
      {"boxes of a band out of order", {{10, 0, 20, 5}, {0, 0, 5, 5}}},
      {"overlapping boxes in a band", {{0, 0, 10, 5}, {5, 0, 15, 5}}},
      {"touching boxes in a band", {{0, 0, 10, 5}, {10, 0, 15, 5}}},
      {"overlapping bands", {{0, 0, 10, 10}, {5, 5, 15, 15}}},
      {"uncoalesced bands", {{0, 0, 10, 5}, {0, 5, 10, 9}}},
      {"ragged band", {{0, 0, 10, 5}, {20, 0, 30, 8}}},
      {"empty and inverted boxes", {{0, 0, 10, 5}, {3, 3, 3, 9}, {9, 9, 2, 2}, {0, 7, 4, 9}}},
      {"negative coordinates", {{-5, -9, -1, -2}, {-30000, -9, -20000, -2}}},
      {"duplicates", {{0, 0, 4, 4}, {0, 0, 4, 4}, {0, 0, 4, 4}}},
      {"only empty boxes", {{0, 0, 0, 5}, {1, 1, 2, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<Rect> rects;
    for (const RgnRect& b : c.boxes)
      if (!b.isEmpty()) rects.push_back(Rect(b));
    Region want;
    want.addRects(int(rects.size()), rects.data());
    // The extents sent here are deliberately unrelated to the boxes.
    Region got = readAll(streamForm(int(c.boxes.size()), RgnRect{-1, -1, 1, 1}, c.boxes));
    EXPECT_EQ(got, want) << c.what << "\n" << got.debugText().c_str();
  }
  // Random lists with empty and inverted boxes among them read as the union
  // of their boxes taken one at a time.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    // At least two boxes, because a smaller count would make the reader stop after the header.
    const int n = 2 + int(rng() % 400);
    std::vector<RgnRect> boxes;
    Region oneAtATime;
    for (int i = 0; i < n; i++) {
      int x = int(rng() % 300) - 40, y = int(rng() % 300) - 40;
      // Widths and heights run from -4 to 35, which mixes in empty and inverted boxes.
      RgnRect b{int16_t(x), int16_t(y), int16_t(x + int(rng() % 40) - 4),
                int16_t(y + int(rng() % 40) - 4)};
      boxes.push_back(b);
      oneAtATime.unionWith(Rect(b));
    }
    EXPECT_EQ(readAll(streamForm(n, RgnRect{0, 0, 1, 1}, boxes)), oneAtATime) << round;
  }
  // Well-banded boxes with lying extents keep their boxes and get true extents.
  Region want = threeBoxes();
  std::vector<RgnRect> boxes(want.boxes(), want.boxes() + want.numRects());
  Region got = readAll(streamForm(3, RgnRect{-100, -100, 500, 500}, boxes));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.getBoundingRect(), Rect(0, 0, 30, 20));
}

TEST(Region, ReadClipsToTheGivenRect) {
  // Cuts the lower box to 5,10..12,15 and drops the right one, which starts at x = 20.
  Rect clip(0, 0, 12, 15);
  Region got = readAll(written(threeBoxes()), &clip);
  EXPECT_EQ(got, threeBoxes().intersected(Region(clip)));
  // Shows that the clip also applies to a single box, which read() handles on a separate path.
  Rect far(1000, 1000, 1001, 1001);
  EXPECT_TRUE(readAll(streamForm(1, RgnRect{0, 0, 5, 5}, {}), &far).isEmpty());
}

TEST(Region, TooManyBoxesAreWrittenAsTheBoundingBox) {
  Region horiz, vert;
  // Stripes one pixel wide with one-pixel gaps cross in 300 x 300 separate pixels. None of them
  // touch, so all 90000 boxes remain, more than a U16 count can hold.
  for (int i = 0; i < 300; i++) {
    horiz.unionWith(Rect(0, 2 * i, 600, 2 * i + 1));
    vert.unionWith(Rect(2 * i, 0, 2 * i + 1, 600));
  }
  Region grid = horiz.intersected(vert);
  ASSERT_EQ(grid.numRects(), 90000);
  EXPECT_EQ(readAll(written(grid)), Region(grid.getBoundingRect()));
}

TEST(Region, AlignedToGrid) {
  struct Case {
    Rect box;
    Point origin;
    Rect want;
  } cases[] = {
      {{5, 5, 17, 17}, {0, 0}, {0, 0, 32, 32}},
      {{5, 5, 17, 17}, {8, 8}, {-8, -8, 24, 24}},
      {{-5, -5, -1, -1}, {0, 0}, {-16, -16, 0, 0}},
      {{32760, 0, 32767, 1}, {0, 0}, {32752, 0, 32767, 16}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Region(c.box).alignedToGrid(Point(16, 16), c.origin), Region(c.want));
  Region two = Region(Rect(0, 0, 4, 4)).united(Region(Rect(40, 40, 44, 44)));
  Region want = Region(Rect(0, 0, 16, 16)).united(Region(Rect(32, 32, 48, 48)));
  EXPECT_EQ(two.alignedToGrid(Point(16, 16), Point(0, 0)), want);
}

TEST(Region, IteratorTiles) {
  struct Case {
    Rect box;
    int tiles, firstW, firstH, lastW, lastH;
  } cases[] = {
      {{0, 0, 1000, 1000}, 8 * 63, 128, 16, 104, 8},
      {{0, 0, 100, 100}, 7, 100, 16, 100, 4},
      {{0, 0, 40, 40}, 1, 40, 40, 40, 40},
  };
  for (const Case& c : cases) {
    int n = 0;
    int64_t area = 0;
    Rect first, last;
    for (Region::Iterator it(Region(c.box), 2048, 16); !it.done(); it.next()) {
      Rect t = it.getRect();
      if (n == 0) first = t;
      last = t;
      area += t.area();
      n++;
    }
    EXPECT_EQ(n, c.tiles);
    // Together with the tile count, the summed area would reveal lost or repeated tiles.
    EXPECT_EQ(area, c.box.area());
    EXPECT_EQ(first.width(), c.firstW);
    EXPECT_EQ(first.height(), c.firstH);
    EXPECT_EQ(last.width(), c.lastW);
    EXPECT_EQ(last.height(), c.lastH);
  }
  EXPECT_TRUE(Region::Iterator(Region(), 2048, 16).done());
}

TEST(Region, DebugText) {
  EXPECT_STREQ(Region(Rect(0, 0, 10, 10)).debugText().c_str(),
               "num rects   1 extents 0,0 to 10,10\n    rect 0,0 to 10,10\n");
  EXPECT_STREQ(Region().debugText().c_str(), "num rects   0 extents 0,0 to 0,0\n");
}

TEST(Region, QueriesAndTranslate) {
  Region r = threeBoxes();
  EXPECT_TRUE(r.contains(Point(25, 5)));
  EXPECT_FALSE(r.contains(Point(15, 5)));
  EXPECT_EQ(r.rectIn(Rect(1, 1, 9, 9)), Region::kInside);
  // The rectangle spans the gap between x = 10 and 20, so it is only partly covered.
  EXPECT_EQ(r.rectIn(Rect(0, 0, 30, 10)), Region::kPartlyInside);
  // This is exactly that gap. Right and bottom edges are exclusive, so touching the neighbours is
  // no overlap.
  EXPECT_EQ(r.rectIn(Rect(10, 0, 20, 10)), Region::kOutside);
  r.translate(Point(100, -5));
  EXPECT_EQ(r.getBoundingRect(), Rect(100, -5, 130, 15));
  // After the move this is exactly the first box, so the other two remain.
  Region s = r.subtracted(Region(Rect(100, -5, 110, 5)));
  EXPECT_EQ(s.numRects(), 2);
}

}  // namespace
}  // namespace rfb
