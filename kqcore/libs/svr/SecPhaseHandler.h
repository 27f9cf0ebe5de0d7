// Takes a connection's security phase elsewhere (the root coprocess).
#pragma once

namespace svr {

class SConn;

class SecPhaseHandler {
 public:
  virtual ~SecPhaseHandler() = default;
  virtual void startSecurityPhase(SConn* conn) = 0;
};

}  // namespace svr
