// The viewer's side of the "MonitorSelect" extension: the payloads it sends
// (select a monitor, ask for the list) and the server's four sub-messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace refviewer {

struct MonitorRecord {
  bool flag1 = false, flag2 = false, flag3 = false;
  uint32_t value = 0;
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::string id, name, third;
};

struct MonitorSelectMsg {
  enum Kind { kList = 0, kAllowed = 1, kStatus = 2, kSelected = 3 };

  int kind = -1;
  std::vector<MonitorRecord> monitors;  // kList
  std::string id;                       // kList: the current one; kSelected
  bool allowed = false;                 // kList, kAllowed
  int status = 0;                       // kStatus

  // Throws ViewerError (Protocol) for a payload that is not one of the four
  // or does not end with its last field.
  static MonitorSelectMsg parse(const std::string& payload);
  // Sub-message 0: select `id` (empty: no particular monitor).
  static std::string select(const std::string& id);
  // Sub-message 1: send me the list.
  static std::string requestList();
};

}  // namespace refviewer
