// "MonitorSelect": viewers learn the desktop's monitors, ask for one (or
// for none in particular) and learn whether they may choose. The extension
// speaks the protocol and keeps each enabled connection's last choice; the
// decisions are the request handler's. When two or more viewers are
// attached and one of them has enabled "MultiSurface", only a monitor all
// of them agree on is followed, and viewers without "MultiSurface" may not
// select. One extension serves every connection of a server.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kqcore/libs/rfb/Extension.h"
#include "kqcore/libs/svr/SMonitorSelectRequest.h"

namespace rfbext {

class SMonitorSelectExtension : public rfb::SExtension, public SMonitorSelectResponse {
 public:
  explicit SMonitorSelectExtension(SMonitorSelectRequest* request) : request(request) {}

  const char* getName() override { return "MonitorSelect"; }
  bool processMsg(rdr::InStream& is, rfb::Connection* conn) override;
  void setEnabled(rfb::Connection* conn, bool enabled) override;
  void init(rfb::Connection* conn, bool start) override;
  void connectionInitialised(rfb::Connection* conn) override;

  void monitorsUpdated(rfb::Connection* conn, const std::vector<MonitorInfo>& monitors,
                       const char* currentId, bool allowed) override;
  void monitorSelected(rfb::Connection* conn, const char* id) override;
  void sendSelectionStatus(rfb::Connection* conn, uint8_t status) override;
  void monitorSelectionAllowed(rfb::Connection* conn, bool allowed) override;

  size_t connectionCount() const noexcept { return selections.size(); }

 private:
  using Id = std::optional<std::string>;

  bool multiSurfaceRuleApplies() const;
  // The multi-surface rule forbids this connection to select.
  bool selectionForbidden(rfb::Connection* conn) const;
  Id commonMonitor(rfb::Connection* excluded) const;
  bool updateCommonMonitor(rfb::Connection* conn, bool adding);
  // Writes one sub-message to an enabled connection with a 4.1 or later
  // writer; write failures are logged.
  template <class F>
  void send(rfb::Connection* conn, F body);

  SMonitorSelectRequest* request;
  std::map<rfb::Connection*, Id> selections;
  Id currentMonitor;
};

}  // namespace rfbext
