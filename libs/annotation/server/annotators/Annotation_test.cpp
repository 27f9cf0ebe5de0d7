/*
 * Checks the wire form, clamping and boxes of the shapes, then the fade arithmetic and id handling
 * of the record. Shape tests feed hand-built big-endian words through a memory stream and compare
 * fields, boxes and, for a line, the bytes written back. Fade tests pass the time in as a plain
 * number, so each step can be worked out by hand and no clock is involved.
 */
#include "libs/annotation/server/annotators/Annotation.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace annotation {
namespace {

// Puts the highest byte of each value first; negative numbers are passed as their uint32_t bit
// pattern.
std::string u32s(std::initializer_list<uint32_t> values) {
  std::string s;
  for (uint32_t v : values)
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(v >> shift));
  return s;
}

TEST(LineDataTest, TheBodyCarriesBothXBeforeBothYAndWritesBackTheSame) {
  std::string body = u32s({10, 30, 20, 40, 5});
  rdr::MemInStream in(body.data(), int(body.size()));
  LineData line;
  line.read(in);
  EXPECT_EQ(line.x1, 10);
  EXPECT_EQ(line.y1, 20);
  EXPECT_EQ(line.x2, 30);
  EXPECT_EQ(line.y2, 40);
  EXPECT_EQ(line.width, 5);
  EXPECT_EQ(line.boundingRect(), rfb::Rect(5, 15, 35, 45));
  EXPECT_EQ(line.describe(), "Line, width: 5 point: 10,20 point: 30,40");
  rdr::MemOutStream out;
  line.write(out);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length())), body);
}

TEST(LineDataTest, WireValuesAreClampedTo16BitsBeforeTheyAreMoved) {
  // In wire order: x1 and x2 exceed the range at opposite ends, y1 is below it, y2 = 100 is inside
  // it and the width is above it.
  std::string body = u32s({0x7FFFFFFF, 0x80000000u, uint32_t(-40000), 100, 0x7FFFFFFF});
  rdr::MemInStream in(body.data(), int(body.size()));
  LineData line;
  line.read(in);
  EXPECT_EQ(line.x1, 32767);
  EXPECT_EQ(line.x2, -32768);
  EXPECT_EQ(line.y1, -32768);
  EXPECT_EQ(line.width, 32767);
  // Moving by a framebuffer offset neither overflows nor leaves 16 bits.
  line.translate(rfb::Rect(1000, -1000, 2000, 0));
  EXPECT_EQ(line.x1, 32767);
  // -32768 + 1000 stays in range and moves, while x1 is already at the upper limit and stays
  // there.
  EXPECT_EQ(line.x2, -31768);
  EXPECT_EQ(line.y2, -900);
  rfb::Rect box = line.boundingRect();
  EXPECT_EQ(box.tl.x, -31768 - 32767);
  EXPECT_EQ(box.br.x, 32767 + 32767);
  std::string negativeWidth = u32s({0, 1, 0, 1, uint32_t(-7)});
  rdr::MemInStream in2(negativeWidth.data(), int(negativeWidth.size()));
  line.read(in2);
  EXPECT_EQ(line.width, 0);
}

TEST(LineSequenceDataTest, ReadsPointsAndRefusesTooManyBeforeAllocating) {
  std::string body = u32s({3, 2, 1, 2, 11, 12});
  rdr::MemInStream in(body.data(), int(body.size()));
  LineSequenceData seq;
  seq.read(in);
  ASSERT_EQ(seq.points().size(), 2u);
  // The points 1,2 and 11,12 span 1,2 to 11,12, and the width of 3 is added on every side.
  EXPECT_EQ(seq.boundingRect(), rfb::Rect(-2, -1, 14, 15));
  seq.translate(rfb::Rect(10, 10, 20, 20));
  // The call above has filled the cache, so this fails if translate forgets to invalidate it.
  EXPECT_EQ(seq.boundingRect(), rfb::Rect(8, 9, 24, 25)) << "the cached box follows the points";
  EXPECT_EQ(LineSequenceData(4).boundingRect(), rfb::Rect(-4, -4, 4, 4));

  // 65536 points announced with no points behind them: refused at the count.
  std::string tooMany = u32s({1, 65536});
  // The count is one above kMaxPoints. Matching the message text tells this refusal from an error
  // about the stream running out.
  rdr::MemInStream in2(tooMany.data(), int(tooMany.size()));
  try {
    seq.read(in2);
    FAIL() << "accepted";
  } catch (plat::ProtocolError& e) {
    EXPECT_NE(std::string(e.str()).find("Maximum number of annotation line sequence points"),
              std::string::npos);
  }
}

TEST(CreateShapeTest, OnlyALineComesFromTheWire) {
  ShapePtr line = createShape(kShapeLine);
  ASSERT_TRUE(line.get());
  EXPECT_EQ(line->boundingRect(), rfb::Rect(0, 0, 0, 0));
  EXPECT_FALSE(createShape(kShapeLineSequence).get());
  EXPECT_FALSE(createShape(7).get());
}

TEST(AnnotationTest, FadingStepsFollowDurationAndAlpha) {
  struct Case {
    int64_t duration;
    uint32_t colour;
    int32_t steps;
  } cases[] = {
      {3000, 0xA0000000, 100},  // 3000 / 160 < 30: 30 ms steps
      {9600, 0xA0000000, 160},  // one step per alpha level
      {0, 0xA0000000, 0},      {-1, 0xA0000000, 1},
      {3000, 0x00FF0000, 1},   {20, 0xFF000000, 0},  // shorter than one step
  };
  // With 20 ms the division by 30 gives 0 steps, the same count as for a duration of 0.
  for (const Case& c : cases)
    EXPECT_EQ(Annotation::stepsFor(c.duration, c.colour), c.steps)
        << c.duration << " " << std::hex << c.colour;
}

TEST(AnnotationTest, AlphaFallsFromThePlacedValueToZero) {
  Annotation a(1, kShapeLine, ShapePtr(new LineData(0, 0, 5, 5, 2)), 0xA0123456, 3000, 100);
  ASSERT_EQ(a.steps(), 100);
  EXPECT_EQ(a.colourAtStep(0), 0xA0123456u);
  EXPECT_EQ(a.colourAtStep(-3), 0xA0123456u);
  EXPECT_EQ(a.colourAtStep(50), 0x4F123456u);  // 160 * 127 / 255
  EXPECT_EQ(a.colourAtStep(100), 0x00123456u);
  EXPECT_EQ(a.colourAtStep(101), 0x00123456u);
  // Rounding may repeat an alpha between neighbouring steps, so the check allows equal values but
  // no rise.
  uint32_t last = 0xFF;
  for (int k = 0; k <= 100; k++) {
    uint32_t alpha = a.colourAtStep(k) >> 24;
    EXPECT_LE(alpha, last) << k;
    last = alpha;
  }
}

TEST(AnnotationTest, StepTimesAdvanceAndCatchUpWhenLagging) {
  Annotation a(1, kShapeLine, ShapePtr(new LineData(0, 0, 5, 5, 2)), 0xA0000000, 3000, -1);
  // Step 0 adds nothing to the fade start, so the unset value -1 comes back as it is.
  EXPECT_EQ(a.nextStepTime(), -1) << "no fade start yet";
  a.advance(5000);
  EXPECT_EQ(a.step(), 0) << "nothing moves before fading starts";
  a.startFading(1000);
  a.advance(1000);
  EXPECT_EQ(a.step(), 1);
  // 3000 ms in 100 steps makes each step 30 ms, so step 1 ends at 1000 + 30.
  EXPECT_EQ(a.nextStepTime(), 1030);
  a.startFading(2000);
  EXPECT_EQ(a.fadeStart(), 1000) << "a running fade keeps its start";
  a.advance(1030);
  EXPECT_EQ(a.step(), 2);
  // 300 ms have passed since the start, and the threshold for a double step is 30 * (2 + 3) = 150
  // ms.
  a.advance(1300);  // 10 steps due, 2 taken: one extra step
  EXPECT_EQ(a.step(), 4);

  Annotation forever(1, kShapeLine, ShapePtr(new LineData(0, 0, 5, 5, 2)), 0xA0000000, -1, 0);
  EXPECT_EQ(forever.nextStepTime(), Annotation::kNever);
  Annotation instant(1, kShapeLine, ShapePtr(new LineData(0, 0, 5, 5, 2)), 0xA0000000, 0, 500);
  // With no steps the step length is 0, so the time stays at the fade start and the colour is not
  // faded.
  EXPECT_EQ(instant.nextStepTime(), 500);
  EXPECT_EQ(instant.currentColour(), 0xA0000000u);
}

TEST(AnnotationTest, OnlyALineWithTwoEqualPointsIsNotDrawable) {
  // Six arguments select the constructor that draws from the id counter, so every call uses up one
  // id; the id checks below depend on this.
  auto make = [](ShapeData* s, uint32_t type) {
    return Annotation(0, type, ShapePtr(s), 0xFF000000, 0, 0);
  };
  EXPECT_FALSE(make(new LineData(3, 4, 3, 4, 1), kShapeLine).isDrawable());
  EXPECT_TRUE(make(new LineData(3, 4, 3, 5, 1), kShapeLine).isDrawable());
  EXPECT_TRUE(make(new LineSequenceData(1), kShapeLineSequence).isDrawable());
  Annotation a = make(new LineData(0, 0, 1, 1, 1), kShapeLine);
  Annotation b = make(new LineData(0, 0, 1, 1, 1), kShapeLine);
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(b.group(), b.id());
  // Five arguments select the constructor with a given id. The next record made must therefore
  // follow b directly.
  Annotation fixed(0, kShapeLineSequence, ShapePtr(new LineSequenceData(1)), 0xFF000000, 7u);
  EXPECT_EQ(fixed.id(), 7u);
  EXPECT_EQ(fixed.steps(), 1);
  EXPECT_EQ(make(new LineData(0, 0, 1, 1, 1), kShapeLine).id(), b.id() + 1)
      << "a persistent record takes no id";
}

}  // namespace
}  // namespace annotation
