// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include "kqcore/libs/xagent/XSelection.h"
// clang-format on

namespace xagent {
namespace {

// Clipboard texts are cut to the limit without splitting a UTF-8 sequence.
TEST(XSelectionTest, Utf8PrefixNeverSplitsASequence) {
  const std::string euro = "a\xe2\x82\xac";  // 'a' then a 3-byte sequence
  struct Case {
    size_t limit, expected;
  } cases[] = {{10, 4}, {4, 4}, {3, 1}, {2, 1}, {1, 1}, {0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(XSelection::utf8Prefix(euro, c.limit), c.expected) << c.limit;
}

}  // namespace
}  // namespace xagent
