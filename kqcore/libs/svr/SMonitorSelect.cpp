/*
 * Joins the protocol side of monitor selection to the side that decides. Viewer requests enter
 * through the extension and pass through this object to the manager; the manager's answers come
 * back the same way to be sent. Nothing is decided here, the calls are only forwarded.
 */
#include "kqcore/libs/svr/SMonitorSelect.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/svr/SServerRfb.h"

namespace svr {

namespace {
plat::LogSrc vlog("SMonitorSelect");
}  // namespace

SMonitorSelect::SMonitorSelect(io::MsgIpc* agentChannel, SServerRfb* server)
    : extension(this), manager(agentChannel, this, server), server(server) {
  // Attached last, once both members exist; the destructor detaches before either of them is
  // destroyed.
  server->setExtension(&extension, true);
}

SMonitorSelect::~SMonitorSelect() {
  server->setExtension(&extension, false);
}

void SMonitorSelect::setMonitor(const char* id, rfb::Connection* conn) {
  vlog.debug("setMonitor('%s')", id ? id : "<null>");
  manager.setMonitor(id, conn);
}

void SMonitorSelect::requestMonitorUpdate(rfb::Connection* conn) {
  manager.requestMonitorUpdate(conn);
}

void SMonitorSelect::monitorSelectionAllowed(rfb::Connection* conn, bool allowed) {
  extension.monitorSelectionAllowed(conn, allowed);
}

void SMonitorSelect::monitorsUpdated(rfb::Connection* conn,
                                     const std::vector<rfbext::MonitorInfo>& monitors,
                                     const char* currentId, bool allowed) {
  extension.monitorsUpdated(conn, monitors, currentId, allowed);
}

void SMonitorSelect::monitorSelected(rfb::Connection* conn, const char* id) {
  extension.monitorSelected(conn, id);
}

}  // namespace svr
