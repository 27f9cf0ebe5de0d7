// Monitor record of the monitor-selection extension, and searches over a list
// of them.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/Geometry.h"
#include "kqcore/base/plat/String.h"

namespace plat {

struct MonitorInfo {
  bool flag1 = false;
  bool flag2 = false;
  bool flag3 = false;
  uint32_t value = 0;
  Rect rect;    // right and bottom exclusive
  String id;    // may be null
  String name;  // may be null

  // Every field equal; texts byte-wise, a null text equals only a null text.
  friend bool operator==(const MonitorInfo& a, const MonitorInfo& b) noexcept;
};

using MonitorList = std::vector<MonitorInfo>;

// Union of the non-empty rectangles; (0, 0, 0, 0) when there is none.
Rect monitorsBoundingRect(const MonitorList& monitors);
// First record whose left and top are both 0, or end().
MonitorList::const_iterator findMonitorAtOrigin(const MonitorList& monitors);
// First record whose id equals `id`; a null or empty id gives end().
MonitorList::const_iterator findMonitorById(const MonitorList& monitors, const char* id);
// Index of that record, or -1.
int findMonitorIndexById(const MonitorList& monitors, const char* id);

}  // namespace plat
