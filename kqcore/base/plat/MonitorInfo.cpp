/*
 * Compares monitor records and searches lists of them by position or id, in list order, so the
 * first match wins. Nothing here modifies a list, and returned iterators point into the caller's
 * list, so they last only as long as it stays unchanged.
 */
#include "kqcore/base/plat/MonitorInfo.h"

#include <cstring>

namespace plat {

namespace {

bool monitorSameText(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

bool operator==(const MonitorInfo& a, const MonitorInfo& b) noexcept {
  return a.flag1 == b.flag1 && a.flag2 == b.flag2 && a.flag3 == b.flag3 && a.value == b.value &&
         a.rect == b.rect && monitorSameText(a.id, b.id) && monitorSameText(a.name, b.name);
}

Rect monitorsBoundingRect(const MonitorList& monitors) {
  Rect r;
  // Without this flag the union would start from (0, 0, 0, 0) and always take in the origin.
  bool any = false;
  for (const MonitorInfo& m : monitors) {
    if (m.rect.isEmpty()) continue;
    if (!any) {
      r = m.rect;
      any = true;
      continue;
    }
    if (m.rect.left < r.left) r.left = m.rect.left;
    if (m.rect.top < r.top) r.top = m.rect.top;
    if (m.rect.right > r.right) r.right = m.rect.right;
    if (m.rect.bottom > r.bottom) r.bottom = m.rect.bottom;
  }
  return r;
}

MonitorList::const_iterator findMonitorAtOrigin(const MonitorList& monitors) {
  for (auto it = monitors.begin(); it != monitors.end(); ++it)
    if (it->rect.left == 0 && it->rect.top == 0) return it;
  return monitors.end();
}

MonitorList::const_iterator findMonitorById(const MonitorList& monitors, const char* id) {
  // An empty id matches nothing, not even a record whose id is empty.
  if (!id || !*id) return monitors.end();
  // The null check must come first, because strcmp needs two real strings.
  for (auto it = monitors.begin(); it != monitors.end(); ++it)
    if (!it->id.isNull() && std::strcmp(it->id, id) == 0) return it;
  return monitors.end();
}

int findMonitorIndexById(const MonitorList& monitors, const char* id) {
  auto it = findMonitorById(monitors, id);
  return it == monitors.end() ? -1 : static_cast<int>(it - monitors.begin());
}

}  // namespace plat
