#include <gtest/gtest.h>

#include <array>

#include "kqcore/base/rdr/MemInStream.h"
#include "tools/refviewer/ColourMap.h"
#include "tools/refviewer/DecoderTable.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/ScriptedServer_test.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

// The body of SetColourMapEntries: padding, first, count, the colours.
Wire entries(int first, std::initializer_list<std::array<unsigned, 3>> colours) {
  Wire w;
  w.u8(0).u16(uint16_t(first)).u16(uint16_t(colours.size()));
  for (const auto& c : colours) w.u16(uint16_t(c[0])).u16(uint16_t(c[1])).u16(uint16_t(c[2]));
  return w;
}

void read(ColourMap& map, const Wire& w) {
  rdr::MemInStream in(w.data().data(), int(w.size()));
  map.readEntries(in);
  EXPECT_EQ(in.nUnread(), 0);
}

// Entries land at their indexes, later ones over earlier ones; colour-mapped
// pixels of a rectangle are looked up, an index never set is black.
TEST(ColourMap, EntriesAndLookedUpPixels) {
  ColourMap map;
  read(map, entries(2, {{0xFFFF, 0, 0}, {0, 0x8000, 0}, {0, 0, 0x00FF}}));
  read(map, entries(4, {{0x1234, 0x5678, 0x9ABC}}));
  EXPECT_EQ(map.size(), 5);
  PixelFormat pf;
  pf.bpp = pf.depth = 8;
  pf.trueColour = false;
  pf.colourMap = &map;
  EXPECT_TRUE(pf.isValidColourMap());
  EXPECT_FALSE(pf.isValid());
  Wire raw;
  raw.u8(2).u8(3).u8(4).u8(0).u8(200);
  Framebuffer fb(5, 1, 0xFFFFFFFF);
  rdr::MemInStream in(raw.data().data(), int(raw.size()));
  DecoderTable().find(encoding::kRaw)->decode(Rect{0, 0, 5, 1}, in, pf, fb);
  const uint32_t expected[] = {0xFFFF0000, 0xFF008000, 0xFF12569A, 0xFF000000, 0xFF000000};
  for (int x = 0; x < 5; x++) EXPECT_EQ(fb.at(x, 0), expected[x]) << x;
}

TEST(ColourMap, EntriesPastTheLastIndexAreRefused) {
  ColourMap map;
  read(map, entries(65535, {{1, 2, 3}}));
  Wire w = entries(65535, {{1, 2, 3}, {4, 5, 6}});
  rdr::MemInStream in(w.data().data(), int(w.size()));
  EXPECT_THROW(map.readEntries(in), ViewerError);
}

}  // namespace
}  // namespace refviewer
