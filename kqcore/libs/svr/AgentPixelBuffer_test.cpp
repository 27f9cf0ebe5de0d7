/*
 * Exercises the size rules of the agent's framebuffer at their edges, then the memory and palettes
 * it sets up by itself. Sizes are chosen so that one byte, one pixel of stride or a 32-bit wrap
 * decides the outcome.
 */
#include "kqcore/libs/svr/AgentPixelBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kqcore/base/plat/Exception.h"

namespace svr {
namespace {

std::unique_ptr<plat::SharedMem> posix(uint32_t size) {
  return std::unique_ptr<plat::SharedMem>(plat::SharedMem::createPosix(size));
}

TEST(AgentPixelBufferTest, SharedMemoryMustCoverStrideTimesHeight) {
  const rfb::PixelFormat& pf = rfb::pixelFormatRgb888();
  rfb::Rect full(0, 0, 1920, 1080);
  uint32_t need = 1920 * 1080 * 4;
  auto exact = posix(need);
  uint8_t* mapped = exact->data();
  AgentPixelBuffer pb(pf, full, 0, exact);
  // The constructor has moved the memory out, which is why its address was noted beforehand.
  EXPECT_FALSE(exact);
  EXPECT_EQ(pb.getStride(), 1920);
  EXPECT_EQ(pb.data(), mapped);
  EXPECT_FALSE(pb.isPrivate());

  auto small = posix(need - 1);
  EXPECT_THROW(AgentPixelBuffer(pf, full, 0, small), plat::AssertionFail);
  EXPECT_FALSE(small) << "the memory is released with the failed buffer";

  // A wider stride needs the padding too.
  auto padded = posix(need);
  // 1921 * 1080 * 4 = 8298720 bytes, 4320 more than the memory holds.
  EXPECT_THROW(AgentPixelBuffer(pf, full, 1921, padded), plat::AssertionFail);
}

TEST(AgentPixelBufferTest, AgentGeometryIsCheckedIn64Bits) {
  const rfb::PixelFormat& pf = rfb::pixelFormatRgb888();
  rfb::PixelFormat bad = pf;
  bad.bpp = 12;
  // The stride of 0x80000000 would wrap to 0 bytes in 32-bit arithmetic and pass. The 1x0
  // rectangle really needs 0 bytes, so only the limit on the stride itself refuses it. 40000 fails
  // because it exceeds 32767, not because of its size.
  struct Case {
    rfb::PixelFormat pf;
    rfb::Rect rect;
    uint32_t stride;
    bool ok;
  } cases[] = {
      {pf, rfb::Rect(0, 0, 100, 50), 100, true},
      {pf, rfb::Rect(0, 0, 100, 50), 99, false},
      {pf, rfb::Rect(0, 0, 0, 0), 0, true},
      {pf, rfb::Rect(10, 0, 5, 10), 0, false},
      {pf, rfb::Rect(0, 0, 40000, 10), 0, false},
      {pf, rfb::Rect(-32768, -32768, 32767, 32767), 0, false},  // 16 GiB
      {pf, rfb::Rect(0, 0, 1, 30000), 0x80000000u, false},
      {pf, rfb::Rect(0, 0, 1, 0), 0xffffffffu, false},
      {bad, rfb::Rect(0, 0, 10, 10), 0, false},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(AgentPixelBuffer::checkGeometry(c.pf, c.rect, c.stride));
    } else {
      // Matches AssertionFail too, which the cases with a bad stride or size throw.
      EXPECT_THROW(AgentPixelBuffer::checkGeometry(c.pf, c.rect, c.stride), plat::Exception)
          << c.rect.width() << "x" << c.rect.height() << " stride " << c.stride;
    }
  }
}

TEST(AgentPixelBufferTest, OwnMemoryIsZeroAndPaletteFormatsGetBlackMaps) {
  std::unique_ptr<plat::SharedMem> none;
  AgentPixelBuffer pb(rfb::pixelFormatRgb888(), rfb::Rect(0, 0, 7, 3), 9, none);
  EXPECT_TRUE(pb.isPrivate());
  EXPECT_EQ(pb.colourMap().size(), 0);
  // Covers the padding as well: the stride is 9 pixels for a width of 7, hence 108 bytes.
  for (int i = 0; i < 9 * 3 * 4; i++) ASSERT_EQ(pb.data()[i], 0) << i;

  rfb::PixelFormat pal = rfb::pixelFormatPal8();
  AgentPixelBuffer p8(pal, rfb::Rect(0, 0, 4, 4), 0, none);
  EXPECT_EQ(p8.colourMap().size(), 256);
  // The map follows the depth, not the bits per pixel: 1 << 4 = 16 entries.
  pal.depth = 4;
  AgentPixelBuffer p4(pal, rfb::Rect(0, 0, 4, 4), 0, none);
  EXPECT_EQ(p4.colourMap().size(), 16);
  // Starts as non-black, so that a lookup that writes nothing fails the test.
  rfb::ColourEntry c{1, 1, 1};
  p4.getColourMap()->getColour(15, &c);
  EXPECT_EQ(c, (rfb::ColourEntry{0, 0, 0}));
}

}  // namespace
}  // namespace svr
