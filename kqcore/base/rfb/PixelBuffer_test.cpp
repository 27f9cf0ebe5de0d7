/*
 * Exercises the pixel buffers and their drawing operations by comparing single pixels, or whole
 * frames, with values worked out by hand. Most tests build a Numbered frame, whose pixel values
 * encode their own coordinates, so a moved pixel shows where it came from. Precondition failures
 * are checked as death tests, which match the text of the assertion. The last test drives the same
 * operations with random arguments against a plain model that recomputes the frame after each
 * step.
 */
#include "kqcore/base/rfb/PixelBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/PixelOps.h"
#include "kqcore/base/rfb/Region.h"

namespace rfb {
namespace {

const PixelFormat kPF32 = pixelFormatRgb888();
// One byte a pixel: red in bits 0 to 2, green in bits 3 to 5, blue in bits 6 and 7.
const PixelFormat kPF8(8, 8, false, true, 7, 7, 3, 0, 3, 6);

// A 32 bpp buffer whose pixel (x, y) starts as y * 100 + x.
struct Numbered {
  // Has to stay declared before pb: members are built in declaration order, and pb's initialiser
  // takes the address of this vector's storage through bytes().
  std::vector<uint32_t> px;
  FullFramePixelBuffer pb;
  // The final 0 asks for tightly packed rows; GetPixelsRW below gets a stride of 10 back for a
  // frame 10 wide.
  Numbered(int w, int h) : px(size_t(w) * h), pb(kPF32, Rect(0, 0, w, h), nullptr, bytes(), 0) {
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) px[size_t(y) * w + x] = uint32_t(y * 100 + x);
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(px.data()); }
  uint32_t at(int x, int y) const { return pb.getPixel(Point(x, y)); }
};

TEST(PixelBuffer, GetPixelsRW) {
  Numbered n(10, 10);
  int stride = -1;
  // The rectangle has no width, so although it reaches below the frame the result is null and not
  // an assertion. The stride is still filled in.
  EXPECT_EQ(n.pb.getPixelsRW(Rect(10, 10, 10, 20), &stride), nullptr);
  EXPECT_EQ(stride, 10);
  // Row 3 of a 10 pixel stride plus column 2 is pixel 32, at 4 bytes each. The stride pointer may
  // be null.
  EXPECT_EQ(n.pb.getPixelsRW(Rect(2, 3, 4, 4), nullptr), n.bytes() + 4 * 32);
  EXPECT_DEATH(n.pb.getPixelsRW(Rect(0, 0, 11, 10), nullptr),
               "Assertion 'rect.encloses\\(r\\)' failed at kqcore/base/rfb/PixelBuffer:[0-9]+: "
               "getPixelsRW out of bounds: 0,0 to 11,10 outside 0,0 to 10,10");
}

TEST(PixelBuffer, WindowOntoAnotherBuffer) {
  Numbered n(100, 100);
  // The window is cut to the part that lies on n, 0,0 to 10,10, and its coordinates count from the
  // requested corner at -5,-5. A window point is therefore the point of n plus 5 in both
  // directions.
  FullFramePixelBuffer w(n.pb, Rect(-5, -5, 10, 10));
  EXPECT_EQ(w.getRect(), Rect(5, 5, 15, 15));
  EXPECT_EQ(w.getPixel(Point(5, 5)), n.at(0, 0));
  EXPECT_EQ(w.getPixel(Point(14, 7)), n.at(9, 2));
  // Of this 6 x 6 area just the pixel 5,5 lies in the window, so the fill changes n at 0,0 through
  // the shared memory and leaves its neighbour alone.
  w.fillRect(Rect(0, 0, 6, 6), 7);
  EXPECT_EQ(n.at(0, 0), 7u);
  EXPECT_EQ(n.at(1, 0), 1u);
}

TEST(PixelBuffer, GetImageCopiesRows) {
  Numbered n(8, 8);
  uint32_t out[6] = {};
  // The output is packed 3 pixels a row, without the 8 pixel stride of the frame: 302 is row 3,
  // column 2, and 402 follows 304 directly.
  n.pb.getImage(out, Rect(2, 3, 5, 5));
  EXPECT_EQ(std::vector<uint32_t>(out, out + 6),
            (std::vector<uint32_t>{302, 303, 304, 402, 403, 404}));
}

TEST(ManagedPixelBuffer, ResizeKeepsTheOverlapOnlyWhenAsked) {
  for (bool preserve : {false, true}) {
    ManagedPixelBuffer pb(kPF32, Rect(0, 0, 100, 50));
    pb.fillRect(pb.getRect(), 0x11223344);
    pb.preserveContents = preserve;
    // Going from 100 x 50 to 80 x 60 leaves an overlap of 80 x 50. Its last pixel is 79,49, and
    // rows 50 to 59 are new, so they read as zero with either setting.
    pb.resize(Point(80, 60));
    EXPECT_EQ(pb.getRect(), Rect(0, 0, 80, 60));
    EXPECT_EQ(pb.getStride(), 80);
    EXPECT_EQ(pb.getPixel(Point(79, 49)), preserve ? 0x11223344u : 0u);
    EXPECT_EQ(pb.getPixel(Point(0, 0)), preserve ? 0x11223344u : 0u);
    EXPECT_EQ(pb.getPixel(Point(40, 55)), 0u);
  }
}

TEST(ManagedPixelBuffer, FormatChangesReuseAndClearTheFrame) {
  ManagedPixelBuffer pb(kPF32, Rect(0, 0, 100, 100));
  pb.fillRect(pb.getRect(), 0xffffffff);
  // Kept to show that the format changes below go on using the same allocation.
  uint8_t* frame = pb.data();
  pb.setPF(kPF32);  // equal: untouched
  EXPECT_EQ(pb.getPixel(Point(3, 3)), 0xffffffffu);

  pb.setPF(kPF8);
  EXPECT_EQ(pb.data(), frame);
  // The frame now needs 10000 bytes at 8 bpp, but the allocation keeps the 100 * 100 * 4 bytes it
  // had at 32 bpp.
  EXPECT_EQ(pb.capacity(), 40000);
  std::vector<uint8_t> zero(40000, 0);
  EXPECT_EQ(std::memcmp(pb.data(), zero.data(), 40000), 0) << "the whole allocation is cleared";

  pb.fillRect(pb.getRect(), 0xff);
  pb.setPF(pixelFormatBgr888());  // same size in bytes, other format: cleared
  EXPECT_EQ(pb.data(), frame);
  EXPECT_EQ(pb.getPixel(Point(99, 99)), 0u);

  // Unlike setPF, this resize brings the capacity down to the new frame's exact size, 10 * 10 * 4
  // bytes.
  pb.resize(Point(10, 10));
  EXPECT_EQ(pb.capacity(), 400);
  EXPECT_EQ(pb.sizeBytes(), 400);
}

TEST(ManagedPixelBuffer, TakeAndAdopt) {
  ManagedPixelBuffer a(kPF32, Rect(0, 0, 4, 4)), b(kPF32, Rect(0, 0, 2, 2));
  a.fillRect(a.getRect(), 5);
  // Ownership leaves a here, which ends up empty with a null pointer, and passes to b in
  // adoptData. The 64 given there is 4 * 4 pixels of 4 bytes.
  uint8_t* frame = a.takeData();
  EXPECT_TRUE(a.getRect().isEmpty());
  EXPECT_EQ(a.data(), nullptr);
  b.adoptData(frame, 64, Rect(0, 0, 4, 4));
  EXPECT_EQ(b.getPixel(Point(3, 3)), 5u);
  // 8 bytes cannot hold the 64 that the rectangle needs. The statement runs in the death test's
  // child process, so b is unaffected in this one.
  EXPECT_DEATH(b.adoptData(new uint8_t[8], 8, Rect(0, 0, 4, 4)),
               "Assertion 'capacity_ >= sizeBytes\\(\\)' failed");
}

TEST(ManagedPixelBuffer, FrameBeyondTheRegionRangeIsFatal) {
  // The assertion converts the rectangle to RgnRect and back and compares; a width of 40000 does
  // not survive that round trip.
  EXPECT_DEATH(ManagedPixelBuffer(kPF8, Rect(0, 0, 40000, 1)),
               "Assertion 'Rect\\(RgnRect\\(rect\\)\\) == rect' failed");
}

// Every operation clips first: a rectangle outside changes nothing.
TEST(PixelOps, RectOutsideChangesNothing) {
  uint8_t mask[32];
  // With each mask bit set, the masked operations would write if they were not clipped. A zero
  // mask would let them pass without testing anything.
  std::memset(mask, 0xff, sizeof mask);
  uint32_t src[64] = {};
  // Several of these rectangles share an edge with the 10 x 10 frame, such as x from 10 to 20.
  // Right and bottom edges are exclusive, so touching is still outside.
  std::vector<std::function<void(WritablePixelBuffer&)>> ops = {
      [](WritablePixelBuffer& p) { p.fillRect(Rect(20, 0, 30, 5), 1); },
      [&](WritablePixelBuffer& p) { p.imageRect(Rect(-8, -8, 0, 0), src); },
      [](WritablePixelBuffer& p) { p.copyRect(Rect(10, 0, 20, 10), Point(3, 0)); },
      [&](WritablePixelBuffer& p) { p.maskRect(Rect(0, 10, 8, 18), src, mask); },
      [&](WritablePixelBuffer& p) { p.maskFillRect(Rect(-8, 0, 0, 8), 1, mask); },
      [](WritablePixelBuffer& p) { p.xorRect(Rect(0, -5, 10, 0), 0xff); },
      [](WritablePixelBuffer& p) { p.drawLine(Point(-5, -5), Point(-1, -9), 1); },
      [](WritablePixelBuffer& p) { p.fillGradient(Rect(10, 10, 20, 20), {}, {}); },
  };
  for (size_t i = 0; i < ops.size(); i++) {
    Numbered n(10, 10), ref(10, 10);
    ops[i](n.pb);
    // Comparing the complete storage catches a stray write anywhere in the frame.
    EXPECT_EQ(n.px, ref.px) << "op " << i;
  }
}

TEST(PixelOps, ImageRectReadsTheClippedPart) {
  Numbered n(10, 10);
  uint32_t src[16];
  for (int i = 0; i < 16; i++) src[i] = 1000 + i;
  // Clipping must also advance the source: frame pixel 0,0 is source column 2 of row 2, index 2 *
  // 4 + 2 = 10, hence 1010. Pixel 0,1 is one source row further, 1014.
  n.pb.imageRect(Rect(-2, -2, 2, 2), src);  // 4 x 4, sticking out left and top
  EXPECT_EQ(n.at(0, 0), 1010u);
  EXPECT_EQ(n.at(1, 0), 1011u);
  EXPECT_EQ(n.at(0, 1), 1014u);
  EXPECT_EQ(n.at(2, 0), 2u);
}

TEST(PixelOps, CopyRectMovesWithOverlap) {
  Numbered down(5, 5);
  // The rectangle names the destination, and each pixel comes from its own position minus the
  // delta. Moving down has to copy the bottom row first: from the top, row 0 would be smeared over
  // the frame and 3,4 would read 3 instead of 303.
  down.pb.copyRect(Rect(0, 0, 5, 5), Point(0, 1));
  EXPECT_EQ(down.at(3, 0), 3u);  // source outside: unchanged
  EXPECT_EQ(down.at(3, 1), 3u);
  EXPECT_EQ(down.at(3, 4), 303u);

  Numbered right(5, 5);
  // The same hazard within a row: copied from the left, 4,2 would become 200 and not 203.
  right.pb.copyRect(Rect(0, 0, 5, 5), Point(1, 0));
  EXPECT_EQ(right.at(0, 2), 200u);
  EXPECT_EQ(right.at(1, 2), 200u);
  EXPECT_EQ(right.at(4, 2), 203u);

  Numbered up(5, 5);
  // Pixel 2,2 takes 404 from 4,4. The source of 4,4 would be 6,6, outside the frame, so it keeps
  // its value.
  up.pb.copyRect(Rect(0, 0, 5, 5), Point(-2, -2));
  EXPECT_EQ(up.at(0, 0), 202u);
  EXPECT_EQ(up.at(2, 2), 404u);
  EXPECT_EQ(up.at(4, 4), 404u);
}

TEST(PixelOps, CopyRegionOrdersBoxesByDelta) {
  // In each case one listed box reads pixels that another one overwrites, so the order matters.
  // With delta 3,0 the box at x 6 to 8 reads x 3 to 5, the other box's destination, and must move
  // first.
  struct Case {
    Point delta;
    std::vector<Rect> boxes;
  } cases[] = {
      {{3, 0}, {{3, 0, 5, 1}, {6, 0, 8, 1}}},
      {{-3, 0}, {{0, 0, 2, 1}, {3, 0, 5, 1}}},
      {{0, 2}, {{0, 2, 3, 4}, {0, 4, 3, 6}}},
      {{2, -2}, {{2, 0, 4, 2}, {5, 0, 7, 2}, {2, 3, 4, 5}, {5, 3, 7, 5}}},
      {{-2, 2}, {{0, 2, 2, 4}, {3, 2, 5, 4}, {0, 5, 2, 7}, {3, 5, 5, 7}}},
  };
  for (const Case& c : cases) {
    Numbered n(10, 10), orig(10, 10);
    Region r;
    r.addRects(int(c.boxes.size()), c.boxes.data());
    n.pb.copyRegion(r, c.delta);
    for (int y = 0; y < 10; y++)
      for (int x = 0; x < 10; x++) {
        // The expected value comes from an unmoved copy. All the sources lie inside the 10 x 10
        // frame, so no clipping is modelled here.
        uint32_t want =
            r.contains(Point(x, y)) ? orig.at(x - c.delta.x, y - c.delta.y) : orig.at(x, y);
        ASSERT_EQ(n.at(x, y), want) << x << "," << y << " delta " << c.delta.x << "," << c.delta.y;
      }
  }
}

TEST(PixelOps, MaskRectAndFillMasked) {
  Numbered n(12, 2);
  uint32_t src[20];
  for (int i = 0; i < 20; i++) src[i] = 500 + i;
  // The highest bit is the leftmost pixel: 0x80 selects x 0, 0x40 in the second byte selects x 9,
  // and 0x01 in row 1 selects x 7, which is source index 17.
  const uint8_t mask[4] = {0x80, 0x40, 0x01, 0x00};  // 10 wide: 2 bytes a row
  n.pb.maskRect(Rect(0, 0, 10, 2), src, mask);
  EXPECT_EQ(n.at(0, 0), 500u);
  EXPECT_EQ(n.at(1, 0), 1u);
  EXPECT_EQ(n.at(9, 0), 509u);
  EXPECT_EQ(n.at(7, 1), 517u);
  EXPECT_EQ(n.at(0, 1), 100u);

  // A glyph half off the left edge: bits count from the glyph's left.
  Numbered g(4, 2);
  const uint8_t glyph[2] = {0xf0, 0x0f};  // 8 wide, one byte a row
  // Frame column x tests glyph bit x + 4, so the set half of row 0 falls off the left edge and the
  // set half of row 1 covers columns 0 to 3.
  g.pb.fillMasked(Rect(-4, 0, 4, 2), 9, glyph);
  EXPECT_EQ(g.at(0, 0), 0u);  // bit 4 of row 0 is clear
  EXPECT_EQ(g.at(0, 1), 9u);
  EXPECT_EQ(g.at(3, 1), 9u);
  // Column x now tests bit x + 2 of 0xf0: columns 0 and 1 hit set bits, while column 2 hits bit 4,
  // which is clear, and keeps its 2.
  g.pb.fillMasked(Rect(0, 0, 4, 1), 8, glyph, 0, 2);  // bit offset 2
  EXPECT_EQ(g.at(1, 0), 8u);
  EXPECT_EQ(g.at(2, 0), 2u);
}

TEST(PixelOps, ThreeBytePixelsAreLowByteFirst) {
  uint8_t mem[4 * 3 * 2] = {};
  PixelFormat pf24(24, 24, false, true, 255, 255, 255, 16, 8, 0);
  FullFramePixelBuffer pb(pf24, Rect(0, 0, 4, 2), nullptr, mem, 0);
  pb.fillRect(Rect(0, 0, 4, 2), 0x030201);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(mem[3 * i], 1);
    EXPECT_EQ(mem[3 * i + 1], 2);
    EXPECT_EQ(mem[3 * i + 2], 3);
  }
  EXPECT_EQ(pb.getPixel(Point(3, 1)), 0x030201u);
  // Byte by byte, 03 02 01 xor 01 01 01 gives 02 03 00.
  pb.xorRect(Rect(0, 0, 1, 1), 0x010101);
  EXPECT_EQ(pb.getPixel(Point(0, 0)), 0x020300u);
}

TEST(PixelOps, DrawLineLeavesOutTheEndPoint) {
  ManagedPixelBuffer pb(kPF8, Rect(0, 0, 4, 2));
  pb.fillRect(pb.getRect(), 0);
  pb.drawLine(Point(0, 0), Point(3, 1), 1);
  std::vector<int> on;
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 4; x++) on.push_back(int(pb.getPixel(Point(x, y))));
  // The line covers 0,0 then 1,0 then 2,1; the end point 3,1 stays clear.
  EXPECT_EQ(on, (std::vector<int>{1, 1, 0, 0, 0, 0, 1, 0}));
}

TEST(PixelOps, GradientAndOutline) {
  ManagedPixelBuffer pb(kPF32, Rect(0, 0, 3, 5));
  // The blend runs down the rows. With 5 rows, row 2 is exactly half way and row 4 gets the full
  // end colour.
  pb.fillGradient(pb.getRect(), ColourEntry{0, 0, 0}, ColourEntry{200, 100, 40});
  EXPECT_EQ(pb.getPixel(Point(0, 0)), 0u);
  EXPECT_EQ(pb.getPixel(Point(2, 2)), 0x643214u);  // half way: 100, 50, 20
  EXPECT_EQ(pb.getPixel(Point(1, 4)), 0xc86428u);
  pb.drawRectOutline(pb.getRect(), 7, 1);
  EXPECT_EQ(pb.getPixel(Point(1, 2)), 0x643214u);
  EXPECT_EQ(pb.getPixel(Point(2, 3)), 7u);
}

// A source that records the rectangles it is asked for.
class RecordingSource : public FullFramePixelBuffer {
 public:
  using FullFramePixelBuffer::FullFramePixelBuffer;
  const uint8_t* getPixels(const Rect& r, int* stride) override {
    // Recorded before forwarding, so the test can count the requests and check their size
    // afterwards.
    asked.push_back(r);
    return FullFramePixelBuffer::getPixels(r, stride);
  }
  std::vector<Rect> asked;
};

TEST(PixelOps, CopyRegionTiled) {
  Numbered n(40, 20);
  RecordingSource src(kPF32, Rect(0, 0, 40, 20), nullptr, n.bytes(), 0);
  ManagedPixelBuffer dst(kPF32, Rect(0, 0, 40, 20));
  dst.fillRect(dst.getRect(), 0);
  Region r = Region(Rect(0, 0, 25, 7)).united(Region(Rect(30, 10, 35, 12)));
  // Tiles are at most 10 x 4. The 25 x 7 box takes 3 columns by 2 rows of them and the 5 x 2 box
  // fits in one, which makes 7 requests. Destination 0,0 reads source 5,3, and the other pixels
  // keep that offset.
  copyRegionTiled(src, Point(5, 3), dst, r, Point(10, 4));
  EXPECT_EQ(src.asked.size(), 3u * 2 + 1);
  for (const Rect& a : src.asked) EXPECT_LE(a.area(), 40);
  EXPECT_EQ(dst.getPixel(Point(0, 0)), n.at(5, 3));
  EXPECT_EQ(dst.getPixel(Point(24, 6)), n.at(29, 9));
  EXPECT_EQ(dst.getPixel(Point(34, 11)), n.at(39, 14));
  EXPECT_EQ(dst.getPixel(Point(25, 0)), 0u);
}

TEST(PixelOps, CopyPixelsRotated) {
  // Source 2 wide, 3 tall: a b / c d / e f.
  const uint8_t s[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  struct Case {
    int turns;
    // The size of the destination, so width and height swap for odd turns. Turns go clockwise: one
    // turn makes the left column, read upwards, the first row: e c a.
    Point size;
    const char* want;
  } cases[] = {
      {0, {2, 3}, "abcdef"},
      {1,
       {3, 2},
       "eca"
       "fdb"},
      {2, {2, 3}, "fedcba"},
      {3,
       {3, 2},
       "bdf"
       "ace"},
  };
  for (const Case& c : cases) {
    // One byte more than the six pixels, left at zero to end the string for the comparison.
    uint8_t d[7] = {};
    // For odd turns the source stride of 2 is passed explicitly, because the width in c.size is
    // then 3.
    copyPixelsRotated(s, d, c.size, 1, (c.turns & 1) ? 2 : 0, 0, c.turns);
    EXPECT_STREQ(reinterpret_cast<char*>(d), c.want) << c.turns;
  }
}

// Random sequences of the rectangle operations at every pixel size, on a
// buffer with a row stride above its width and a rect away from the origin,
// against a naive per-pixel model. Moves overlap in all directions.
TEST(PixelOps, OperationsMatchAPerPixelModel) {
  for (int bpp : {8, 16, 24, 32}) {
    const int B = bpp / 8, W = 37, H = 23, stride = 41;
    const Rect bounds(3, -2, 3 + W, -2 + H);
    // Shifting a 32-bit 1 by 32 is undefined, hence the separate case for 32 bpp.
    const uint32_t valueMask = bpp == 32 ? ~0u : (1u << bpp) - 1;
    PixelFormat pf(bpp, bpp == 32 ? 24 : bpp, false, true, 0, 0, 0, 0, 0, 0);
    std::vector<uint8_t> mem(size_t(stride) * H * B + 64, 0xcc);  // + guard bytes
    FullFramePixelBuffer pb(pf, bounds, nullptr, mem.data(), stride);
    std::vector<uint32_t> model(size_t(W) * H);
    // Maps frame coordinates to the model: the top left corner 3,-2 is index 0. Callers must stay
    // within bounds.
    auto at = [&](int x, int y) -> uint32_t& {
      return model[size_t(y - bounds.tl.y) * W + (x - bounds.tl.x)];
    };
    // A fixed seed for each pixel size makes a failing step repeatable.
    std::mt19937 rng{uint32_t(bpp)};
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto randomRect = [&] {
      // Corners start up to 6 pixels before the frame and run to its far edges, and sizes may be
      // 0, so partly outside, fully outside and empty rectangles all can occur.
      int x = rnd(bounds.tl.x - 6, bounds.br.x), y = rnd(bounds.tl.y - 6, bounds.br.y);
      return Rect(x, y, x + rnd(0, 20), y + rnd(0, 14));
    };
    for (int y = bounds.tl.y; y < bounds.br.y; y++)
      for (int x = bounds.tl.x; x < bounds.br.x; x++) {
        uint32_t v = rng() & valueMask;
        pb.setPixel(Point(x, y), v);
        at(x, y) = v;
      }

    for (int step = 0; step < 400; step++) {
      int op = rnd(0, 5);
      Rect r = randomRect();
      Rect c = r.intersect(bounds);
      // Moves must read the values from before the step. Reading the model while it is being
      // updated would smear overlapping areas.
      std::vector<uint32_t> snapshot = model;
      auto old = [&](int x, int y) {
        return snapshot[size_t(y - bounds.tl.y) * W + (x - bounds.tl.x)];
      };
      // 0 stands for packed rows; otherwise two unused pixels follow each row.
      int pixStride = rnd(0, 1) ? 0 : r.width() + 2;
      int effStride = pixStride ? pixStride : r.width();
      // At least one pixel is allocated, so an empty rectangle still has storage behind its
      // pointer.
      std::vector<uint8_t> pixels(size_t(std::max(effStride * r.height(), 1)) * B);
      for (uint8_t& b : pixels) b = uint8_t(rng());
      auto callerPixel = [&](int x, int y) {
        uint32_t v = 0;
        std::memcpy(&v, &pixels[(size_t(y - r.tl.y) * effStride + (x - r.tl.x)) * B], size_t(B));
        return v;
      };
      uint8_t mask[64 * 32];
      for (uint8_t& b : mask) b = uint8_t(rng());
      int maskStride = rnd(0, 1) ? 0 : 6, maskX = rnd(0, 5);
      // The default stride does not count maskX. With width 16 and maskX 5 a row takes 2 bytes but
      // its last bit is number 20, which lies in the next row's first byte.
      int effMaskStride = maskStride ? maskStride : (r.width() + 7) / 8;
      auto bit = [&](int x, int y) {
        int n = x - r.tl.x + maskX;
        return (mask[(y - r.tl.y) * effMaskStride + n / 8] >> (7 - n % 8)) & 1;
      };
      // All 32 bits are random, so narrower formats must drop the upper ones; the model does so
      // with valueMask.
      uint32_t value = rng();
      Point delta(rnd(-5, 5), rnd(-5, 5));
      Region region;
      switch (op) {
        case 0:
          pb.fillRect(r, value);
          for (int y = c.tl.y; y < c.br.y; y++)
            for (int x = c.tl.x; x < c.br.x; x++) at(x, y) = value & valueMask;
          break;
        case 1:
          pb.imageRect(r, pixels.data(), pixStride);
          for (int y = c.tl.y; y < c.br.y; y++)
            for (int x = c.tl.x; x < c.br.x; x++) at(x, y) = callerPixel(x, y);
          break;
        case 2:
        case 3: {
          // One rectangle, or a region of several boxes moved together.
          region = Region(r);
          if (op == 3)
            for (int k = 0; k < 4; k++) region.unionWith(randomRect());
          if (op == 2)
            pb.copyRect(r, delta);
          else
            pb.copyRegion(region, delta);
          // A pixel changes only if it is in the region and its source is inside the frame;
          // otherwise it keeps its old value.
          for (int y = bounds.tl.y; y < bounds.br.y; y++)
            for (int x = bounds.tl.x; x < bounds.br.x; x++)
              if (region.contains(Point(x, y)) && bounds.contains(Point(x - delta.x, y - delta.y)))
                at(x, y) = old(x - delta.x, y - delta.y);
          break;
        }
        case 4:
          pb.maskRect(r, pixels.data(), mask, pixStride, maskStride, maskX);
          for (int y = c.tl.y; y < c.br.y; y++)
            for (int x = c.tl.x; x < c.br.x; x++)
              if (bit(x, y)) at(x, y) = callerPixel(x, y);
          break;
        case 5:
          pb.maskFillRect(r, value, mask, maskStride, maskX);
          for (int y = c.tl.y; y < c.br.y; y++)
            for (int x = c.tl.x; x < c.br.x; x++)
              if (bit(x, y)) at(x, y) = value & valueMask;
          break;
      }
      // The full frame is compared after each step, so a wrong write is reported with the
      // operation that made it.
      for (int y = bounds.tl.y; y < bounds.br.y; y++)
        for (int x = bounds.tl.x; x < bounds.br.x; x++)
          ASSERT_EQ(pb.getPixel(Point(x, y)), at(x, y))
              << bpp << " bpp, step " << step << " op " << op << " at " << x << "," << y
              << " delta " << delta.x << "," << delta.y;
      // Nothing is written between rows or after the last one.
      for (int y = 0; y < H; y++)
        for (size_t i = size_t(y) * stride * B + size_t(W) * B;
             i < size_t(y + 1) * stride * B && i < mem.size(); i++)
          ASSERT_EQ(mem[i], 0xcc) << bpp << " bpp, step " << step << " op " << op;
    }
  }
}

}  // namespace
}  // namespace rfb
