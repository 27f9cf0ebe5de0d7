/*
 * Turns connection notifications from the server into session log events. The log exists only
 * while the join manager has usable credentials, and it is rebuilt at each credentials change.
 * Every notification first passes reported(), which also guards the use of the log pointer;
 * makeRecord then gathers the server's identity, the session and the transport into one record.
 * The state a connection had reached when it closed decides which events are sent. The outcome of
 * sending comes back through the audit callbacks and is only logged.
 */
#include "libs/hostedremoteaccess/SModuleSessionLog.h"

#include <cstring>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/hosted/HostedDiscovery.h"
#include "libs/hosted/HostedIo.h"
#include "libs/score/SModuleMgr.h"

namespace hostedremoteaccess {

namespace {

plat::LogSrc vlog("SModuleSessionLog");

// Makes the parameter during static initialisation instead of at the first connection.
[[maybe_unused]] plat::BoolParameter& madeEarly = sessionLogDirectParam();

// Notifier states.
constexpr uint32_t kStateAuthenticated = 2;
constexpr uint32_t kStateInitialised = 4;

// A null value still leaves an entry under its key, and a later call for the same key replaces it.
void set(hosted::SessionLogRecord& r, const char* key, const char* value) {
  r.attributes[plat::String(key)] = plat::String(value);
}

// The host of an endpoint text ("host::port", "host:display", "host");
// the text itself when it does not parse.
plat::String hostOf(const char* endpoint) {
  if (!endpoint || !*endpoint) return plat::String();
  try {
    plat::String host;
    int port = 0;
    // The port is parsed only to separate it from the host, then dropped.
    io::parseEndpoint(endpoint, host, &port, -1, 0);
    return io::bracketHost(host);
  } catch (const plat::Exception&) {
    return plat::String(endpoint);
  }
}

// Removes brackets wherever they stand: "[2001:db8::1]" becomes "2001:db8::1". Null gives an empty
// text.
plat::String withoutBrackets(const char* text) {
  std::string s(text ? text : "");
  std::string out;
  for (char c : s)
    if (c != '[' && c != ']') out += c;
  return plat::String(out.c_str());
}

// Socket addresses, which the system may fail to give: absent then.
template <typename Get>
const char* addressOr(Get get) {
  // The lookup comes in as a callable so that it runs inside this try block.
  try {
    return get();
  } catch (const plat::Exception& e) {
    vlog.debug("No address: %s", e.str());
    return nullptr;
  }
}

}  // namespace

// The function-local static can be used from any static initialiser, whatever their order, and the
// object is never deleted, so it stays valid through exit.
plat::BoolParameter& sessionLogDirectParam() {
  static auto* p = new plat::BoolParameter("_SessionLogDirect", "", false);
  return *p;
}

SModuleSessionLog::SModuleSessionLog(score::SModuleMgr* core, JoinMgr& joinMgr)
    : score::SModule(core), core_(core), joinMgr_(joinMgr) {
  if (svr::SServerRfb* server = core_->getServer()) server->connNotifiers.insert(this);
  joinMgr_.addCallback(this, true);
  // Covers credentials that are already there; the callback only tells of later changes.
  setupSessionLog();
}

// Both registrations end before the members go, so no notification can reach a half-destroyed
// module.
SModuleSessionLog::~SModuleSessionLog() {
  if (svr::SServerRfb* server = core_->getServer()) server->connNotifiers.erase(this);
  joinMgr_.addCallback(this, false);
  sessionLog_.reset();
  discovery_.reset();
}

void SModuleSessionLog::setupSessionLog() {
  // Dropped before the checks: if the credentials have gone, the pointer stays null and reporting
  // stops. The log goes before the discovery object it was given.
  sessionLog_.reset();
  discovery_.reset();
  SCredentials* creds = joinMgr_.creds();
  const plat::SharedPtr<hosted::HostedClient>& client = joinMgr_.sharedClient();
  if (!creds || creds->data().principal.isNull() || !client || !joinMgr_.context()) return;
  hosted::HostedContext& context = *joinMgr_.context();
  discovery_.reset(new hosted::HostedDiscovery(
      joinMgr_.context(), client, hosted::HostedDiscovery::fromBootstrap(context, *client)));
  sessionLog_ =
      std::make_unique<hosted::HostedSessionLog>(joinMgr_.context(), this, client, discovery_);
}

void SModuleSessionLog::joinMgrCredentialsChanged(bool refreshed) {
  vlog.debug("joinMgrCredentialsChanged(%s)", refreshed ? "true" : "false");
  // Either value of refreshed leads to a full rebuild.
  setupSessionLog();
}

bool SModuleSessionLog::reported(svr::SConn* conn) const {
  if (!sessionLog_) return false;
  if (sessionLogDirectParam().getValue()) return true;
  // A connection without a transport gives a null cast and is not reported.
  return dynamic_cast<hosted::HostedIo*>(conn->getIo()) != nullptr;
}

hosted::SessionLogRecord SModuleSessionLog::makeRecord(svr::SConn* conn, bool reason,
                                                       bool permissions) const {
  hosted::SessionLogRecord r;
  r.viaRendezvous = true;
  const char* keys[] = {"serverId", "serverName", "serverIp", "teamId",      "viewerId",
                        "viewerIp", "userId",     "reason",   "permissions", "email"};
  // Every key exists from the start, with null where nothing below fills it in.
  for (const char* k : keys) set(r, k, nullptr);
  if (SCredentials* creds = joinMgr_.creds()) {
    const SCredentialsData& d = creds->data();
    set(r, "serverId", d.serverId);
    set(r, "serverName", d.serverName);
    set(r, "teamId", d.team.id);
  }
  addTransport(r, conn->getIo());
  kqauth::SSessionWithPerms* session = conn->getSessionWithPerms();
  // A connection refused at login has no session, so its userId stays null.
  if (session) set(r, "userId", session->getUserName());
  if (permissions && session) set(r, "permissions", session->getPermissions().toString());
  if (reason) {
    const rfb::ConnClose& close = conn->getCloseInfo();
    const char* type = close.type();
    // Type "AuthFailure" with message "Access denied" gives "[AuthFailure] Access denied"; without
    // a type the message stands alone.
    plat::String text = type && *type ? plat::String::format("[%s] %s", type, close.message())
                                      : plat::String(close.message());
    set(r, "reason", text);
  }
  return r;
}

void SModuleSessionLog::addTransport(hosted::SessionLogRecord& r, io::Io* io) {
  if (!io) return;
  r.vessin = io->hasFlag("vessin");
  if (auto* hio = dynamic_cast<hosted::HostedIo*>(io)) {
    r.connType = hio->pathKind();
    set(r, "viewerId", withoutBrackets(hio->peerAddress()));
    const hosted::HostedIo::Path* path = hio->path().get();
    // The path can still be missing, and viewerIp is then not set. Otherwise `to` is preferred and
    // `via` is the fallback.
    if (path) set(r, "viewerIp", hostOf(!path->to.isNull() ? path->to.c_str() : path->via));
    if (hio->peerUser()) set(r, "email", hio->peerUser()->email);
  } else if (auto* tcp = dynamic_cast<io::TcpIo*>(io)) {
    set(r, "serverIp", addressOr([&] { return tcp->localInfo().addressText(); }));
    set(r, "viewerIp", addressOr([&] { return tcp->peerInfo().addressText(); }));
  } else if (io::Dgram* dgram = io->dgram()) {
    // Only a UDP socket is asked for a local address; other datagram transports still give
    // viewerIp.
    if (auto* udp = dynamic_cast<io::UdpDgram*>(dgram))
      set(r, "serverIp", addressOr([&] { return udp->localAddress().addressText(); }));
    set(r, "viewerIp", dgram->peerAddress());
  }
}

void SModuleSessionLog::stateChanged(svr::SConn* conn, uint32_t state) {
  // Reaching the initialised state is passed over here; it matters only as the last state in
  // closed().
  if (state != kStateAuthenticated || !reported(conn)) return;
  sessionLog_->connectionAuthenticationSuccess(makeRecord(conn, false, true));
}

// Last states 0 and 1 give an authentication failure with its reason, then an end without one.
// States 2 and 3 give a connection failure with its reason, 4 gives a plain end, and anything
// higher gives nothing.
void SModuleSessionLog::closed(svr::SConn* conn, uint32_t lastState) {
  if (!reported(conn)) return;
  if (lastState < kStateAuthenticated) {
    sessionLog_->connectionAuthenticationFail(makeRecord(conn, true, false));
    sessionLog_->connectionEnd(makeRecord(conn, false, false));
  } else if (lastState < kStateInitialised) {
    sessionLog_->connectionFail(makeRecord(conn, true, false));
  } else if (lastState == kStateInitialised) {
    sessionLog_->connectionEnd(makeRecord(conn, false, false));
  }
}

void SModuleSessionLog::auditComplete() {
  vlog.debug("Session log complete");
}

void SModuleSessionLog::auditFailed(const hosted::HostedException& error) {
  vlog.error("Error: %s", auditErrorText(error.str()).c_str());
}

// The first colon decides, so "Audit: refused: 500" gives "refused: 500". Null counts as having no
// colon, and a colon at the very end gives an empty text.
plat::String SModuleSessionLog::auditErrorText(const char* message) {
  const char* colon = message ? std::strchr(message, ':') : nullptr;
  if (!colon) return plat::String("");
  colon++;
  while (*colon == ' ' || *colon == '\t') colon++;
  return plat::String(colon);
}

}  // namespace hostedremoteaccess
