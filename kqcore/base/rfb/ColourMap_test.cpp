/*
 * Checks nearest-colour lookup, out-of-range indexes and copies between maps of unequal size.
 */
#include "kqcore/base/rfb/ColourMap.h"

#include <gtest/gtest.h>

namespace rfb {
namespace {

TEST(ColourMap, LookupFindsTheNearestLowestIndex) {
  ManagedColourMap empty;
  EXPECT_EQ(empty.lookup(ColourEntry{10, 10, 10}), 0u);

  ManagedColourMap cm(4);
  cm.setColour(0, ColourEntry{0, 0, 0});
  cm.setColour(1, ColourEntry{255, 255, 255});
  cm.setColour(2, ColourEntry{255, 0, 0});
  cm.setColour(3, ColourEntry{0, 0, 0});
  // Entries 0 and 3 are both black; the lower index must win.
  EXPECT_EQ(cm.lookup(ColourEntry{0, 0, 0}), 0u);
  // Squared distance is 3 * 127 * 127 = 48387 to white and 3 * 128 * 128 = 49152 to black.
  EXPECT_EQ(cm.lookup(ColourEntry{128, 128, 128}), 1u);
  EXPECT_EQ(cm.lookup(ColourEntry{200, 10, 10}), 2u);
  EXPECT_FALSE(cm.isOrthogonal());
}

TEST(ColourMap, IndexBeyondTheCountChangesNothing) {
  ManagedColourMap cm(2);
  ColourEntry c{7, 8, 9};
  cm.getColour(2, &c);
  EXPECT_EQ(c, (ColourEntry{7, 8, 9}));
  cm.setColour(2, ColourEntry{1, 1, 1});
  EXPECT_EQ(cm.size(), 2);
  cm.getColour(1, &c);
  EXPECT_EQ(c, (ColourEntry{0, 0, 0}));  // new entries are black
}

TEST(ColourMap, CopyFromStopsAtTheSmallerMap) {
  ManagedColourMap big(16), small(8);
  for (uint32_t i = 0; i < 16; i++) big.setColour(i, ColourEntry{i, i * 2, i * 3});
  small.copyFrom(big);
  ColourEntry c;
  small.getColour(7, &c);
  EXPECT_EQ(c, (ColourEntry{7, 14, 21}));
  EXPECT_EQ(small.size(), 8);

  small.resize(20);
  small.getColour(19, &c);
  EXPECT_EQ(c, (ColourEntry{0, 0, 0}));
  big.copyFrom(small);  // takes what fits
  // small now has 20 entries, so its black entry 15 replaces the 15, 30, 45 set above.
  big.getColour(15, &c);
  EXPECT_EQ(c, (ColourEntry{0, 0, 0}));
  small.resize(4);
  big.setColour(10, ColourEntry{1, 2, 3});
  big.copyFrom(small);
  // Only entries 0 to 3 were copied, so entry 10 survives.
  big.getColour(10, &c);
  EXPECT_EQ(c, (ColourEntry{1, 2, 3}));
}

}  // namespace
}  // namespace rfb
