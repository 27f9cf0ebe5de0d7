// The server's side of monitor selection: keeps the agent's monitor list
// ("monitorsUpdated" on the channel "Agent"), asks the agent for a monitor
// ("setMonitor") and decides whether a connection may select: two monitors
// or more, no fixed monitor, and the permission checker's consent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/libs/svr/SMonitorSelectRequest.h"

namespace kqauth {
class Permissions;
}

namespace svr {

class SServerRfb;

class SMonitorSelectMgr : public rfbext::SMonitorSelectRequest, public io::MsgIpc::Reader {
 public:
  class PermsChecker {
   public:
    virtual bool isAllowed(const kqauth::Permissions& perms) = 0;
    virtual ~PermsChecker() = default;
  };

  SMonitorSelectMgr(io::MsgIpc* channel, rfbext::SMonitorSelectResponse* response,
                    SServerRfb* server);
  ~SMonitorSelectMgr() override;

  void setMonitor(const char* id, rfb::Connection* conn) override;
  void requestMonitorUpdate(rfb::Connection* conn) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  void setPermsChecker(PermsChecker* checker) { permsChecker = checker; }
  void permissionsChanged(rfb::Connection* conn, const kqauth::Permissions& previous);
  bool canSelect(rfb::Connection* conn) const;

  const std::vector<rfbext::MonitorInfo>& getMonitors() const noexcept { return monitors; }
  const std::optional<std::string>& getCurrentMonitor() const noexcept { return currentMonitor; }

 private:
  bool fixed() const { return fixedMonitor && !fixedMonitor->empty(); }
  bool knows(const std::string& id) const;
  const char* current() const { return currentMonitor ? currentMonitor->c_str() : nullptr; }

  io::MsgIpc* channel;
  rfbext::SMonitorSelectResponse* response;
  SServerRfb* server;
  std::vector<rfbext::MonitorInfo> monitors;
  std::optional<std::string> fixedMonitor;
  std::optional<std::string> currentMonitor;
  PermsChecker* permsChecker = nullptr;
};

}  // namespace svr
