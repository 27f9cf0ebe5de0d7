// The two sides of monitor selection: requests go from the "MonitorSelect"
// extension to the server's selection logic, responses come back for the
// extension to send. An id or connection may be null: no particular
// monitor, no particular connection.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/libs/svr/MonitorInfo.h"

namespace rfb {
class Connection;
}

namespace rfbext {

class SMonitorSelectRequest {
 public:
  virtual void setMonitor(const char* id, rfb::Connection* conn) = 0;
  virtual void requestMonitorUpdate(rfb::Connection* conn) = 0;
  virtual ~SMonitorSelectRequest() = default;
};

class SMonitorSelectResponse {
 public:
  virtual void sendSelectionStatus(rfb::Connection* conn, uint8_t status) = 0;
  virtual void monitorSelectionAllowed(rfb::Connection* conn, bool allowed) = 0;
  virtual void monitorsUpdated(rfb::Connection* conn, const std::vector<MonitorInfo>& monitors,
                               const char* currentId, bool allowed) = 0;
  virtual void monitorSelected(rfb::Connection* conn, const char* id) = 0;
  virtual ~SMonitorSelectResponse() = default;
};

}  // namespace rfbext
