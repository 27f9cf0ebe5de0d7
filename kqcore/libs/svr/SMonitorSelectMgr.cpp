/*
 * Holds the monitor state reported by the agent and answers selection requests from it. A request
 * that passes the checks is only forwarded to the agent; the current monitor changes when the
 * agent's next "monitorsUpdated" says so, and readMsg() then tells the authenticated clients.
 * Requests that are refused or already met are answered at once. The stored list, fixed monitor
 * and current monitor are replaced only after a whole message has been read without error.
 */
#include "kqcore/libs/svr/SMonitorSelectMgr.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"

namespace svr {

namespace {

plat::LogSrc vlog("SMonitorSelectMgr");

std::optional<std::string> optionalId(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

SMonitorSelectMgr::SMonitorSelectMgr(io::MsgIpc* channel, rfbext::SMonitorSelectResponse* response,
                                     SServerRfb* server)
    : channel(channel), response(response), server(server) {
  channel->addReader("monitorsUpdated", this);
  ipc = channel;
}

SMonitorSelectMgr::~SMonitorSelectMgr() = default;

bool SMonitorSelectMgr::knows(const std::string& id) const {
  return plat::findMonitorById(monitors, id.c_str()) != monitors.end();
}

bool SMonitorSelectMgr::canSelect(rfb::Connection* conn) const {
  if (monitors.size() < 2 || fixed()) return false;
  // Without a checker everyone may select. With one, a connection that is no SConn or has no
  // session with permissions is refused, and so is a null connection.
  if (!permsChecker) return true;
  auto* sc = dynamic_cast<SConn*>(conn);
  kqauth::SSessionWithPerms* session = sc ? sc->getSessionWithPerms() : nullptr;
  return session && permsChecker->isAllowed(session->getPermissions());
}

void SMonitorSelectMgr::setMonitor(const char* id, rfb::Connection* conn) {
  std::optional<std::string> wanted = id ? std::optional<std::string>(id) : std::nullopt;
  // Also true when both are unset: asking for no particular monitor while none is current sends
  // nothing to the agent.
  if (wanted == currentMonitor) {
    if (conn) {
      vlog.debug("Already streaming monitor '%s'", id ? id : "<null>");
      response->monitorSelected(conn, current());
    }
    return;
  }
  // A null connection skips these checks; the extension uses it for the monitor its viewers have
  // in common.
  if (conn) {
    // A viewer's own choice: it must be allowed to choose, and choose a
    // monitor the agent has.
    if (!canSelect(conn)) {
      vlog.info("Connection %p may not select a monitor", static_cast<void*>(conn));
      response->monitorSelectionAllowed(conn, false);
      return;
    }
    if (wanted && !knows(*wanted)) {
      vlog.info("Connection %p asks for an unknown monitor", static_cast<void*>(conn));
      response->monitorSelected(conn, current());
      return;
    }
  }
  try {
    rdr::FramedOutStream& os = channel->writeMsg("setMonitor");
    // An empty string stands for no particular monitor, the same convention optionalId() undoes
    // when reading.
    os.writeString8(id ? id : "");
    os.endMsg(true);
  } catch (const plat::Exception& e) {
    vlog.info("setMonitor: %s", e.str());
  }
}

void SMonitorSelectMgr::requestMonitorUpdate(rfb::Connection* conn) {
  response->monitorsUpdated(conn, monitors, current(), canSelect(conn));
}

bool SMonitorSelectMgr::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(name, "monitorsUpdated") != 0) return true;
  // The whole list is read before anything is kept: data running out
  // restarts the message from its beginning, and a bad list changes nothing.
  std::vector<rfbext::MonitorInfo> incoming(in.readU8());
  std::string fixedText, currentText;
  bool bad = false;
  for (rfbext::MonitorInfo& m : incoming) {
    try {
      rfbext::readMonitorInfo(in, m);
    } catch (const rfbext::BadMonitorData& e) {
      vlog.error("monitorsUpdated: %s", e.str());
      // Noted without leaving the loop, so the remaining entries and the two ids are still read
      // before the message is dropped.
      bad = true;
    }
  }
  try {
    fixedText = rfbext::readMonitorText(in);
    currentText = rfbext::readMonitorText(in);
  } catch (const rfbext::BadMonitorData& e) {
    vlog.error("monitorsUpdated: %s", e.str());
    bad = true;
  }
  if (bad) return true;
  std::optional<std::string> fixedNew = optionalId(fixedText);
  std::optional<std::string> currentNew = optionalId(currentText);

  std::vector<SConn*> conns = server->getAuthenticatedClients();
  // With the list and the fixed monitor unchanged, clients only need the new current id, or
  // nothing if that is the same too. Anything else sends the full list, as the right to select may
  // have changed with it.
  if (incoming == monitors && fixedNew == fixedMonitor) {
    if (currentNew == currentMonitor) return true;
    currentMonitor = currentNew;
    for (SConn* c : conns) response->monitorSelected(c, current());
    return true;
  }
  // Stored before the responses go out, because current() and canSelect() read these members.
  monitors = std::move(incoming);
  fixedMonitor = fixedNew;
  currentMonitor = currentNew;
  for (SConn* c : conns) response->monitorsUpdated(c, monitors, current(), canSelect(c));
  return true;
}

// Tells the viewer only if the checker's answer differs between `previous` and the session's
// present permissions, so the session must already hold the new ones. With fewer than two monitors
// or a fixed one, selection is off either way and nothing is sent.
void SMonitorSelectMgr::permissionsChanged(rfb::Connection* conn,
                                           const kqauth::Permissions& previous) {
  if (!permsChecker) return;
  auto* sc = dynamic_cast<SConn*>(conn);
  kqauth::SSessionWithPerms* session = sc ? sc->getSessionWithPerms() : nullptr;
  bool now = session && permsChecker->isAllowed(session->getPermissions());
  bool before = permsChecker->isAllowed(previous);
  if (now != before && monitors.size() >= 2 && !fixed())
    response->monitorSelectionAllowed(conn, now);
}

}  // namespace svr
