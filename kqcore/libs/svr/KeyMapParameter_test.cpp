/*
 * Runs the parser over good and bad texts, comparing both the map and the number of warnings, and
 * then checks that a parameter change reaches the process-wide map.
 */
#include "kqcore/libs/svr/KeyMapParameter.h"

#include <gtest/gtest.h>

#include "kqcore/base/os/TestLogCapture.h"

namespace svr {
namespace {

using Map = std::map<uint32_t, uint32_t>;

TEST(KeyMapParameterTest, PiecesMapSwapAndSkipBadOnes) {
  struct Case {
    const char* text;
    Map expected;
    int bad;
  } cases[] = {
      {"0xffe1->0xffe2", {{0xffe1, 0xffe2}}, 0},
      {"0xffe1<>0xffe2", {{0xffe1, 0xffe2}, {0xffe2, 0xffe1}}, 0},
      {"0x61->0x62,nonsense,0x63->0x64", {{0x61, 0x62}, {0x63, 0x64}}, 1},
      {"0xffe1 ->0xffe2", {}, 1},
      {" 97->010,,", {{97, 8}}, 0},
      {"0x61->0x62,0x61->0x63", {{0x61, 0x63}}, 0},
      {"0x61=>0x62", {}, 1},
      {"0x61->", {}, 1},
      {"0x1ffffffff->1", {}, 1},
      {"", {}, 0},
  };
  for (const Case& c : cases) {
    os::TestLogCapture::Route route("KeyRemapper:oscap:100");
    // Starts with an entry that no case expects, which shows that parse clears the map first, even
    // for an empty text.
    Map m{{1, 2}};
    KeyMapParameter::parse(c.text, m);
    EXPECT_EQ(m, c.expected) << c.text;
    EXPECT_EQ(os::TestLogCapture::instance().count("warning: bad mapping"), c.bad) << c.text;
  }
}

TEST(KeyMapParameterTest, ParameterChangeRebuildsTheProcessMap) {
  KeyMapParameter& km = KeyMapParameter::instance();
  km.param().setParam("0xffe1->0xffe2", plat::kPriorityPreference);
  EXPECT_EQ(km.map(0xffe1), 0xffe2u);
  // A one-way mapping leaves its target alone; only "<>" would send 0xffe2 back to 0xffe1.
  EXPECT_EQ(km.map(0xffe2), 0xffe2u);
  // Unsetting also fires the callback, which empties the shared map again.
  km.param().unsetParam(plat::kPriorityPreference, true);
  EXPECT_EQ(km.map(0xffe1), 0xffe1u);
}

}  // namespace
}  // namespace svr
