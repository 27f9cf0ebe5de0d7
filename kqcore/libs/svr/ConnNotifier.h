// Observers of the server's connections (the core's user interface and
// modules): told of each connection's progress, permission changes and
// close.
#pragma once

#include <cstdint>

namespace kqauth {
class Permissions;
}

namespace svr {

class SConn;

class ConnNotifier {
 public:
  // States: 1 query, 2 authenticated, 3 desktop started, 4 initialised.
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void stateChanged(SConn* conn, uint32_t state) = 0;
    virtual void closed(SConn* conn, uint32_t lastState) = 0;
    virtual void permissionsChanged(SConn* conn, const kqauth::Permissions& previous) = 0;
  };
};

}  // namespace svr
