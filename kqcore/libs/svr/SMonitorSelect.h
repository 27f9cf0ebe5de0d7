// Monitor selection of one server: the "MonitorSelect" extension, attached
// to every connection while this object lives, joined to the manager that
// talks to the agent.
#pragma once

#include "kqcore/libs/svr/SMonitorSelectExtension.h"
#include "kqcore/libs/svr/SMonitorSelectMgr.h"

namespace svr {

class SMonitorSelect : public rfbext::SMonitorSelectRequest, public rfbext::SMonitorSelectResponse {
 public:
  SMonitorSelect(io::MsgIpc* agentChannel, SServerRfb* server);
  ~SMonitorSelect() override;
  SMonitorSelect(const SMonitorSelect&) = delete;
  SMonitorSelect& operator=(const SMonitorSelect&) = delete;

  void setPermsChecker(SMonitorSelectMgr::PermsChecker* checker) {
    manager.setPermsChecker(checker);
  }
  void permissionsChanged(rfb::Connection* conn, const kqauth::Permissions& previous) {
    manager.permissionsChanged(conn, previous);
  }

  // From the extension, to the manager.
  void setMonitor(const char* id, rfb::Connection* conn) override;
  void requestMonitorUpdate(rfb::Connection* conn) override;
  // From the manager, to the extension.
  void sendSelectionStatus(rfb::Connection*, uint8_t) override {}
  void monitorSelectionAllowed(rfb::Connection* conn, bool allowed) override;
  void monitorsUpdated(rfb::Connection* conn, const std::vector<rfbext::MonitorInfo>& monitors,
                       const char* currentId, bool allowed) override;
  void monitorSelected(rfb::Connection* conn, const char* id) override;

  SMonitorSelectMgr& getManager() noexcept { return manager; }
  rfbext::SMonitorSelectExtension& getExtension() noexcept { return extension; }

 private:
  rfbext::SMonitorSelectExtension extension;
  SMonitorSelectMgr manager;
  SServerRfb* server;
};

}  // namespace svr
