// Asks the desktop user whether a viewer may connect; the answer comes back
// through SConn::queryConnectResult.
#pragma once

namespace svr {

class SConn;

class QueryConnHandler {
 public:
  virtual ~QueryConnHandler() = default;
  // False when unattended access is enabled.
  virtual bool isAttended() = 0;
  // False when nobody can be asked (no user session, no dialog): the
  // connection is then refused rather than admitted unasked.
  virtual bool canQuery() { return true; }
  virtual void queryConnect(SConn* conn) = 0;
  virtual void cancelQuery(SConn* conn) = 0;
};

}  // namespace svr
