/*
 * Checks record equality, the bounding rectangle and the searches on small hand-made lists,
 * including null ids, empty rectangles and duplicates.
 */
#include "kqcore/base/plat/MonitorInfo.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

// Passing null as `id` gives a record with a null id.
MonitorInfo monitor(Rect r, const char* id, const char* name = "screen") {
  MonitorInfo m;
  m.rect = r;
  m.id = String(id);
  m.name = String(name);
  return m;
}

TEST(MonitorInfoTest, EqualityComparesEveryField) {
  MonitorInfo a = monitor({0, 0, 10, 10}, "1");
  EXPECT_EQ(a, a);
  MonitorInfo b = a;
  EXPECT_EQ(a, b);
  b.flag3 = true;
  EXPECT_FALSE(a == b);
  b = a;
  b.value = 7;
  EXPECT_FALSE(a == b);
  b = a;
  b.rect.bottom = 11;
  EXPECT_FALSE(a == b);
  b = a;
  b.id = String(nullptr);
  EXPECT_FALSE(a == b);  // null equals only null
  a.id = String(nullptr);
  EXPECT_EQ(a, b);
  b.name = String("other");
  EXPECT_FALSE(a == b);
}

TEST(MonitorInfoTest, BoundingRect) {
  MonitorList list{monitor({0, 0, 1920, 1080}, "a"), monitor({1920, 0, 3840, 1080}, "b")};
  EXPECT_EQ(monitorsBoundingRect(list), (Rect{0, 0, 3840, 1080}));
  // Its width is 0; if counted, it would pull the left edge to -100 and the bottom to 2000.
  list.push_back(monitor({-100, -50, -100, 2000}, "empty"));  // empty: ignored
  // Extends only two sides: left goes from 0 to -10 and bottom from 1080 to 1200.
  list.push_back(monitor({-10, 100, 5, 1200}, "c"));
  EXPECT_EQ(monitorsBoundingRect(list), (Rect{-10, 0, 3840, 1200}));
  EXPECT_EQ(monitorsBoundingRect(MonitorList()), (Rect{0, 0, 0, 0}));
  // Only empty rectangles: no union, not the empty ones' coordinates.
  EXPECT_EQ(monitorsBoundingRect(MonitorList{monitor({5, 5, 5, 9}, "x")}), (Rect{0, 0, 0, 0}));
}

TEST(MonitorInfoTest, Searches) {
  // The null id comes first so that the id searches have to step over it. Records 1 and 2 both sit
  // at the origin and records 2 and 3 share an id, so the expected indexes 1 and 2 prove that the
  // first match wins.
  MonitorList list{monitor({1920, 0, 3840, 1080}, nullptr), monitor({0, 0, 1920, 1080}, "left"),
                   monitor({0, 0, 800, 600}, "dup"), monitor({0, 1080, 800, 1680}, "dup")};
  EXPECT_EQ(findMonitorAtOrigin(list) - list.begin(), 1);
  EXPECT_EQ(findMonitorIndexById(list, "left"), 1);
  EXPECT_EQ(findMonitorIndexById(list, "dup"), 2);
  EXPECT_EQ(findMonitorIndexById(list, ""), -1);
  EXPECT_EQ(findMonitorIndexById(list, nullptr), -1);
  EXPECT_EQ(findMonitorIndexById(list, "none"), -1);
  EXPECT_EQ(findMonitorById(list, "none"), list.end());
  // Left is 0 but top is 1, so one matching coordinate is not enough.
  MonitorList offset{monitor({0, 1, 2, 3}, "x")};
  EXPECT_EQ(findMonitorAtOrigin(offset), offset.end());
}

}  // namespace
}  // namespace plat
