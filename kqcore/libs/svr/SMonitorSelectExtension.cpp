/*
 * Reads the viewers' monitor requests, remembers the last choice per connection and writes the
 * answers as numbered sub-messages. A choice goes to the request handler, whose callbacks record
 * the monitor in use and pass the news to the viewer. When connections come or go the choices are
 * compared again, which can lead to a request for another monitor or to fresh lists for the other
 * viewers. A connection must be in the map before send() writes anything to it.
 */
#include "kqcore/libs/svr/SMonitorSelectExtension.h"

#include <algorithm>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"

namespace rfbext {

namespace {

plat::LogSrc vlog("SMonitorSelectExtension");

constexpr const char* kMultiSurface = "MultiSurface";

const char* shown(const char* id) {
  return id ? id : "<null>";
}

const char* cstr(const std::optional<std::string>& id) {
  return id ? id->c_str() : nullptr;
}

std::optional<std::string> idOf(const char* id) {
  if (!id) return std::nullopt;
  return std::string(id);
}

}  // namespace

template <class F>
void SMonitorSelectExtension::send(rfb::Connection* conn, F body) {
  // Only a viewer that has the extension can read its messages; a 3.x
  // writer has no extension messages at all.
  if (!selections.count(conn) || conn->version.below41()) return;
  rfb::MsgWriter* w = conn->getWriter();
  if (!w) return;
  try {
    rdr::OutStream* os = w->startExtensionMsg("MonitorSelect");
    body(*os);
    w->endMsg(true);
  } catch (const plat::Exception& e) {
    rfb::logWriteError(e);
  }
}

bool SMonitorSelectExtension::multiSurfaceRuleApplies() const {
  // A lone viewer is not bound by the rule, even when it has "MultiSurface" itself.
  if (selections.size() < 2) return false;
  return std::any_of(selections.begin(), selections.end(),
                     [](const auto& s) { return s.first->isPeerExtensionEnabled(kMultiSurface); });
}

bool SMonitorSelectExtension::selectionForbidden(rfb::Connection* conn) const {
  if (!multiSurfaceRuleApplies() || conn->isPeerExtensionEnabled(kMultiSurface)) return false;
  vlog.debug("Connection %p does not support multi-surfaces. Selection not allowed",
             static_cast<void*>(conn));
  return true;
}

// The choice shared by all connections but `excluded`, or none when they differ or nobody is left.
// Having no preference counts as a choice: "A" and "A" give "A", but "A" and none give none.
SMonitorSelectExtension::Id SMonitorSelectExtension::commonMonitor(
    rfb::Connection* excluded) const {
  const Id* first = nullptr;
  for (const auto& [conn, id] : selections) {
    if (conn == excluded) continue;
    if (!first)
      first = &id;
    else if (*first != id)
      return std::nullopt;
  }
  return first ? *first : std::nullopt;
}

// Asks for the shared monitor if it differs from the current one, and returns whether it asked. A
// leaving connection is still in the map, so it is excluded from the comparison; a new one counts,
// but only moves the monitor while the multi-surface rule applies. The request carries a null
// connection because it is no single viewer's choice.
bool SMonitorSelectExtension::updateCommonMonitor(rfb::Connection* conn, bool adding) {
  Id common = commonMonitor(adding ? nullptr : conn);
  if (common == currentMonitor) return false;
  if (adding && !multiSurfaceRuleApplies()) return false;
  vlog.debug("Set common monitor to '%s'", shown(cstr(common)));
  request->setMonitor(cstr(common), nullptr);
  return true;
}

bool SMonitorSelectExtension::processMsg(rdr::InStream& is, rfb::Connection* conn) {
  int sub = is.readU8();
  if (sub == 1) {
    vlog.debug("Connection %p requests monitor update", static_cast<void*>(conn));
    request->requestMonitorUpdate(conn);
    return true;
  }
  if (sub != 0) return true;
  std::string text = readMonitorText(is);
  // An empty id on the wire means no particular monitor, kept as nullopt and passed on as null.
  Id id = text.empty() ? std::nullopt : Id(text);
  vlog.debug("Connection %p requests monitor '%s'", static_cast<void*>(conn), shown(cstr(id)));
  // Stored before commonMonitor() runs, so that the new choice takes part. Under the rule, if
  // another viewer holds "A" and this one asks for "B", the handler is asked for null; without the
  // rule it is asked for "B".
  selections[conn] = id;
  Id ask = multiSurfaceRuleApplies() ? commonMonitor(nullptr) : id;
  request->setMonitor(cstr(ask), conn);
  return true;
}

void SMonitorSelectExtension::setEnabled(rfb::Connection* conn, bool enabled) {
  vlog.debug("%s connection %p", enabled ? "ADD" : "DELETE", static_cast<void*>(conn));
  if (enabled) {
    selections[conn] = std::nullopt;
    return;
  }
  if (!selections.count(conn)) return;
  // Must come before the erase: it returns to the handler while the map still lists the
  // connection, and leaves its choice out by itself.
  updateCommonMonitor(conn, false);
  selections.erase(conn);
  // Whether the others may select can have changed.
  std::vector<rfb::Connection*> rest;
  // Copied first, because the handler calls back into this object and a change to the map would
  // upset the iteration.
  for (const auto& s : selections) rest.push_back(s.first);
  for (rfb::Connection* c : rest) request->requestMonitorUpdate(c);
}

void SMonitorSelectExtension::init(rfb::Connection* conn, bool start) {
  // Removed before it was enabled: keep no pointer to the connection.
  if (!start) selections.erase(conn);
  rfb::SExtension::init(conn, start);
}

void SMonitorSelectExtension::connectionInitialised(rfb::Connection* conn) {
  // If a new monitor was requested, the news follows with the answer. Otherwise the others get an
  // update here, since the newcomer may have brought the multi-surface rule into force and changed
  // their right to select.
  if (updateCommonMonitor(conn, true)) return;
  std::vector<rfb::Connection*> others;
  for (const auto& s : selections)
    if (s.first != conn) others.push_back(s.first);
  for (rfb::Connection* c : others) request->requestMonitorUpdate(c);
}

void SMonitorSelectExtension::monitorsUpdated(rfb::Connection* conn,
                                              const std::vector<MonitorInfo>& monitors,
                                              const char* currentId, bool allowed) {
  vlog.debug("monitorsUpdated(%p, %lu monitors, id='%s', allowed=%s)", static_cast<void*>(conn),
             static_cast<unsigned long>(monitors.size()), shown(currentId),
             allowed ? "true" : "false");
  // Recorded even if send() then writes nothing, as updateCommonMonitor() compares against it.
  currentMonitor = idOf(currentId);
  PLAT_ASSERT_THROW(conn);
  bool mayChoose = allowed && !selectionForbidden(conn);
  send(conn, [&](rdr::OutStream& os) {
    // The count and the loop share one capped value, so the viewer reads exactly as many entries
    // as were announced.
    size_t n = std::min(monitors.size(), kMaxMonitors);
    os.writeU8(0);
    os.writeU8(uint8_t(n));
    for (size_t i = 0; i < n; i++) writeMonitorInfo(os, monitors[i]);
    os.writeString8(currentId ? currentId : "");
    os.writeU8(mayChoose ? 1 : 0);
  });
}

void SMonitorSelectExtension::monitorSelected(rfb::Connection* conn, const char* id) {
  vlog.debug("monitorSelected(%p, '%s')", static_cast<void*>(conn), shown(id));
  currentMonitor = idOf(id);
  PLAT_ASSERT_THROW(conn);
  send(conn, [&](rdr::OutStream& os) {
    os.writeU8(3);
    os.writeString8(id ? id : "");
  });
  // A viewer under the rule is told again, after the selection, that it may not choose.
  if (selectionForbidden(conn)) monitorSelectionAllowed(conn, false);
}

void SMonitorSelectExtension::monitorSelectionAllowed(rfb::Connection* conn, bool allowed) {
  vlog.debug("monitorSelectionAllowed(%p, %s)", static_cast<void*>(conn),
             allowed ? "true" : "false");
  PLAT_ASSERT_THROW(conn);
  send(conn, [&](rdr::OutStream& os) {
    os.writeU8(1);
    os.writeU8(allowed ? 1 : 0);
  });
}

void SMonitorSelectExtension::sendSelectionStatus(rfb::Connection* conn, uint8_t status) {
  PLAT_ASSERT_THROW(conn);
  send(conn, [&](rdr::OutStream& os) {
    os.writeU8(2);
    os.writeU8(status);
  });
}

}  // namespace rfbext
