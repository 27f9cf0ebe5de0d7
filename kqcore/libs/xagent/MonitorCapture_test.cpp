// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include "kqcore/libs/xagent/MonitorCapture.h"
// clang-format on

#include <string>
#include <vector>

#include "kqcore/base/rdr/MemInStream.h"

namespace xagent::monitorcapture_test {
namespace {

using xagent::MonitorCapture;
using Monitor = MonitorCapture::Monitor;
using Selected = MonitorCapture::Selected;

const rfb::Rect kScreen(0, 0, 1600, 900);

Monitor monitor(const std::string& id, const rfb::Rect& r) {
  Monitor m;
  m.id = id;
  m.rect = r;
  return m;
}

std::vector<Monitor> sideBySide() {
  return {monitor("Left", rfb::Rect(0, 0, 800, 900)),
          monitor("Right", rfb::Rect(800, 0, 1600, 900)),
          // Partly off the screen, and wholly off it.
          monitor("Wide", rfb::Rect(1200, 0, 2000, 900)),
          monitor("Away", rfb::Rect(1600, 0, 2400, 900))};
}

// The ids in a "monitorsUpdated" body, its fixed and current monitor; the
// body must end with them.
struct Parsed {
  std::vector<std::string> ids;
  std::string fixed, current;
};

Parsed parse(const std::vector<uint8_t>& body) {
  rdr::MemInStream in(body.data(), int(body.size()));
  Parsed p;
  int n = in.readU8();
  for (int i = 0; i < n; i++) {
    in.skip(4);
    EXPECT_EQ(in.readU32(), uint32_t(i));
    in.skip(16);
    p.ids.push_back(in.readString8(false).c_str());
    in.readString8(false);
    EXPECT_EQ(in.readU8(), 0);
  }
  p.fixed = in.readString8(false).c_str();
  p.current = in.readString8(false).c_str();
  EXPECT_TRUE(in.atEnd());
  return p;
}

TEST(MonitorCaptureTest, SelectionAndCapturedArea) {
  const struct {
    std::string id;
    Selected result;
    std::string current;
    rfb::Rect area;
  } cases[] = {
      {"Right", Selected::kMonitor, "Right", rfb::Rect(800, 0, 1600, 900)},
      // Unknown ids, and one that names no monitor on the screen, leave the
      // capture as it was.
      {"Nowhere", Selected::kUnknown, "Right", rfb::Rect(800, 0, 1600, 900)},
      {std::string("Left\0", 5), Selected::kUnknown, "Right", rfb::Rect(800, 0, 1600, 900)},
      {"Away", Selected::kUnknown, "Right", rfb::Rect(800, 0, 1600, 900)},
      {"Wide", Selected::kMonitor, "Wide", rfb::Rect(1200, 0, 1600, 900)},
      {"", Selected::kWholeScreen, "", kScreen},
      {"Left", Selected::kMonitor, "Left", rfb::Rect(0, 0, 800, 900)},
  };
  MonitorCapture c;
  c.update(kScreen, sideBySide());
  EXPECT_EQ(c.area(), kScreen);
  for (const auto& t : cases) {
    EXPECT_EQ(c.select(t.id), t.result) << t.id;
    EXPECT_EQ(c.current(), t.current) << t.id;
    EXPECT_EQ(c.area(), t.area) << t.id;
    EXPECT_EQ(parse(c.message()).current, t.current) << t.id;
  }
}

TEST(MonitorCaptureTest, LayoutChangesFallBackToTheWholeScreen) {
  MonitorCapture c;
  c.update(kScreen, sideBySide());
  ASSERT_EQ(c.select("Right"), Selected::kMonitor);
  // A smaller screen cuts the monitor.
  c.update(rfb::Rect(0, 0, 1200, 900), sideBySide());
  EXPECT_EQ(c.current(), "Right");
  EXPECT_EQ(c.area(), rfb::Rect(800, 0, 1200, 900));
  // One that ends before it leaves nothing of it.
  c.update(rfb::Rect(0, 0, 800, 600), sideBySide());
  EXPECT_EQ(c.current(), "");
  EXPECT_EQ(c.area(), rfb::Rect(0, 0, 800, 600));
  // A monitor that goes.
  c.update(kScreen, sideBySide());
  ASSERT_EQ(c.select("Left"), Selected::kMonitor);
  std::vector<Monitor> rest = sideBySide();
  rest.erase(rest.begin());
  c.update(kScreen, rest);
  EXPECT_EQ(c.current(), "");
  EXPECT_EQ(c.area(), kScreen);
  EXPECT_EQ(parse(c.message()).ids, (std::vector<std::string>{"Right", "Wide", "Away"}));
}

// The message's count and lengths are one byte each.
TEST(MonitorCaptureTest, MessageFitsItsOneByteFields) {
  std::vector<Monitor> many;
  for (int i = 0; i < 300; i++) many.push_back(monitor("M" + std::to_string(i), kScreen));
  // Over-long UTF-8 names are cut before a sequence, zero bytes dropped.
  std::string euros;
  for (int i = 0; i < 100; i++) euros += "\xe2\x82\xac";
  many[0].id = euros;
  many[1].id = std::string("A\0B", 3);
  MonitorCapture c;
  c.update(kScreen, many);
  ASSERT_EQ(c.monitors().size(), 255u);
  Parsed p = parse(c.message());
  ASSERT_EQ(p.ids.size(), 255u);
  EXPECT_EQ(p.ids[0], euros.substr(0, 255));
  EXPECT_EQ(p.ids[1], "AB");
  EXPECT_EQ(p.ids[254], "M254");
  EXPECT_EQ(p.fixed, "");
  // The cut ids are those that can be selected.
  EXPECT_EQ(c.select(euros.substr(0, 255)), Selected::kMonitor);
  EXPECT_EQ(c.select("M299"), Selected::kUnknown);
}

}  // namespace
}  // namespace xagent::monitorcapture_test
