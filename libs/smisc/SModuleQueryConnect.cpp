/*
 * Decides whether a viewer connection may come in, either at once from the settings or by asking
 * through a helper process. queryConnect() is the entry: it settles what needs no dialog and
 * otherwise stores the connection in pending_, starting the process when the channel is not
 * connected. The question leaves through sendStart(), and readMsg() matches the answer to it by
 * queryNumber_, which both ends count for themselves because the start message carries no number.
 * Code that ends a query clears pending_ before it touches the connection, so a late answer,
 * failure or cancellation finds nothing left to end.
 */
#include "libs/smisc/SModuleQueryConnect.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ServerInUse.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "kqcore/libs/svr/SvrMessages.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ServerMode.h"
#include "libs/smisc/SModuleUiProcess.h"

namespace smisc {

namespace {

plat::LogSrc vlog("QueryConnect");

plat::BoolParameter queryConnectParam("QueryConnect",
                                      plat::LocDesc("smisc_queryconnect_param_queryconnect"),
                                      false);
// The upper bound fits the 16-bit field that sendStart() writes, and a value below 1 means that no
// dialog is shown at all.
plat::IntParameter queryTimeoutParam("QueryConnectTimeout",
                                     plat::LocDesc("smisc_queryconnect_param_timeout"), 10, false,
                                     nullptr, 0, 65535);
plat::StringParameter queryMessageParam("QueryConnectMessage",
                                        plat::LocDesc("smisc_queryconnect_param_message"), "", true,
                                        nullptr, "advPolicy");
plat::StringParameter queryTimeoutRightsParam(
    "QueryTimeoutRights", plat::LocDesc("smisc_queryconnect_param_timeoutrights"), "");
plat::BoolParameter queryOnlyIfLoggedOnParam(
    "QueryOnlyIfLoggedOn", plat::LocDesc("smisc_queryconnect_param_queryifloggedon"), false);
plat::BoolParameter queryOfferViewOnlyParam(
    "QueryOfferViewOnly", plat::LocDesc("smisc_queryconnect_param_queryofferviewonly"), true);

// Guests and "requiresQuery" connections must never pass unasked.
bool mustAsk(svr::SConn* conn, kqauth::SSessionWithPerms* sp) {
  return (sp && sp->getAlwaysQuery()) || conn->hasIoFlag("requiresQuery");
}

// Whom the desktop-user helper runs a program as: the desktop user, else
// root in service mode and this process's user otherwise.
uint32_t helperUid() {
  if (score::hasDesktopUid()) return score::getDesktopUid();
  return score::serverMode() == score::kModeService ? 0 : uint32_t(geteuid());
}

// `QueryTimeoutRights` into `out`; a text that does not parse is logged and
// leaves `out` as it was.
void readTimeoutRights(kqauth::Permissions& out) {
  try {
    plat::String rights = queryTimeoutRightsParam.getValue();
    out = kqauth::Permissions(rights.c_str());
  } catch (plat::Exception&) {
    vlog.error("Bad QueryTimeoutRights");
  }
}

void closeWith(svr::SConn* conn, const char* type, uint32_t reason) {
  conn->close(rfb::ConnClose(LOC_TRANSLATE("smisc_queryconnect_failed"), type, reason));
}

}  // namespace

kqauth::Permissions queryTimeoutRights() {
  kqauth::Permissions granted;
  readTimeoutRights(granted);
  return granted;
}

int queryConnectTimeoutSecs() {
  return queryTimeoutParam;
}

void answerUnasked(svr::SConn* conn, bool guest) {
  kqauth::Permissions granted;
  if (!guest) granted = queryTimeoutRights();
  if (granted.anyGranted())
    conn->queryConnectResult(granted, true);
  else
    conn->close(rfb::ServerInUse(svr::svrMessageText("svr_sconn_queryconnect_unavailable")));
}

score::SModule* SFeatureQueryConnect::createModule(score::SModuleMgr* core) {
  return new SModuleQueryConnect(core);
}

SModuleQueryConnect::SModuleQueryConnect(score::SModuleMgr* core)
    : score::SModule(core), core_(core), channel_(new io::MsgIpc(this, "QueryConnect", false)) {
  if (svr::SServerRfb* server = core_->getServer()) server->queryConnHandler = this;
  ipc = channel_.get();
  channel_->addReader("result", this);
}

SModuleQueryConnect::~SModuleQueryConnect() {
  svr::SServerRfb* server = core_->getServer();
  // Another handler may have taken the slot meanwhile; only this module's own entry is cleared, so
  // the server keeps no pointer to a destroyed object.
  if (server && server->queryConnHandler == this) server->queryConnHandler = nullptr;
  channel_->removeReader(this);
  ipc = nullptr;
  channel_.reset();
}

bool SModuleQueryConnect::nobodyToAsk() {
  // Until the desktop user has been reported the answer is unknown, and the query goes ahead
  // rather than being settled as unattended.
  if (!queryOnlyIfLoggedOnParam || !score::isDesktopUidSet()) return false;
  if (!score::hasDesktopUid()) return true;
  // In virtual mode a known desktop user counts as present only while some connection is
  // authenticated.
  return score::serverMode() == score::kModeVirtual && !core_->hasAuthenticatedClients();
}

void SModuleQueryConnect::queryConnect(svr::SConn* conn) {
  if (conn->hasIoFlag("vessin")) {
    if (vessin_)
      vessin_->queryConnect(conn);
    else
      closeWith(conn, "QueryConnFailed", rfb::ConnClose::kRefused);
    return;
  }
  kqauth::SSessionWithPerms* sp = conn->getSessionWithPerms();
  bool must = mustAsk(conn, sp);
  bool guest = sp && sp->getAlwaysQuery();
  // An ordinary connection with QueryConnect off goes in on "f", which leaves a session that has
  // "skpc" exactly those rights.
  if (!must && !queryConnectParam) {
    conn->queryConnectResult(kqauth::Permissions("f"), false);
    return;
  }
  if (nobodyToAsk()) {
    vlog.info("No user logged on");
    if (!must) {
      conn->queryConnectResult(kqauth::Permissions("f"), false);
      return;
    }
    answerUnasked(conn, guest);
    return;
  }
  if (pending_) {
    vlog.info("Already querying");
    conn->close(rfb::ServerInUse(LOC_TRANSLATE("smisc_queryconnect_already")));
    return;
  }
  vlog.info("Querying...");
  if (guest)
    timeoutPerms_ = kqauth::Permissions();
  else
    readTimeoutRights(timeoutPerms_);
  // Zero seconds leaves no time to answer, so the time-out rights apply at once and pending_ stays
  // untouched; for a guest they are empty.
  if (queryTimeoutParam < 1) {
    conn->queryConnectResult(timeoutPerms_, false);
    return;
  }
  try {
    // pending_ is still null while the launch is requested. If launched() runs within
    // startProcess(), it sends nothing and the check below sends the one start message; if it runs
    // later, that check fails and launched() sends it.
    if (!channel_->isConnected()) startProcess();
    pending_ = conn;
    if (channel_->isConnected()) sendStart();
  } catch (plat::Exception& e) {
    // startProcess() may have thrown before pending_ was set, and launchFailed() can close the
    // connection only through it.
    pending_ = conn;
    vlog.debug("Stopping process");
    stopProcess();
    launchFailed(nullptr, e);
  }
}

void SModuleQueryConnect::startProcess() {
  os::LaunchParams params;
  params.args.push_back(uiProgramPath());
  params.addArg("-QueryConnectApp");
  params.addArg(score::modeName());
  score::UserHelper* helper = core_->getUserHelper();
  if (!helper) throw plat::Exception("No desktop-user helper");
  vlog.debug("Starting process");
  helper->launch(this, params);
}

void SModuleQueryConnect::stopProcess() {
  // Either state is covered: a launch still under way is withdrawn, and a running dialog loses its
  // channel.
  if (score::UserHelper* helper = core_->getUserHelper()) helper->cancelLaunch(this);
  channel_->close(true);
}

void SModuleQueryConnect::sendStart() {
  kqauth::SSessionWithPerms* sp = pending_->getSessionWithPerms();
  const char* role = sp ? sp->getRole() : nullptr;
  plat::String text = queryMessageParam.getValue();
  std::string message = text.c_str();
  // Cuts the text to kMaxMessage bytes: 4106 bytes go out as 4096, while a shorter text is
  // unchanged because min() then picks its own size.
  message.resize(std::min(message.size(), kMaxMessage));
  timeoutPerms_.canonicalise();
  rdr::FramedOutStream& os = channel_->writeMsg("start");
  os.writeString8(sp ? sp->getUserName() : "");
  os.writeString8(role ? role : "");
  os.writeU16(uint16_t(int(queryTimeoutParam)));
  os.writeU32(uint32_t(message.size()));
  os.writeBytes(message.data(), message.size());
  os.writeString8(timeoutPerms_.toString());
  os.writeU8(queryOfferViewOnlyParam ? 1 : 0);
  os.endMsg(true);
}

void SModuleQueryConnect::failPending(const char* type) {
  // The pointer is taken and cleared before the close, so a call back into cancelQuery() no longer
  // matches, and a second failure report finds null and does nothing.
  svr::SConn* conn = pending_;
  pending_ = nullptr;
  if (conn) closeWith(conn, type, rfb::ConnClose::kQuery);
}

void SModuleQueryConnect::cancelQuery(svr::SConn* conn) {
  if (conn->hasIoFlag("vessin")) {
    if (vessin_) vessin_->cancelQuery(conn);
    return;
  }
  if (conn != pending_) return;
  pending_ = nullptr;
  try {
    channel_->writeMsg("cancel").endMsg(true);
    // Skips the cancelled question's number: after query 0 is cancelled, a late answer numbered 0
    // is ignored and 1 belongs to the next query.
    queryNumber_++;
  } catch (plat::Exception& e) {
    vlog.debug("Stopping process");
    stopProcess();
  }
}

void SModuleQueryConnect::desktopUserChanged(score::SModuleMgr*) {
  // The same user reported again (the agent confirming who started the
  // server) keeps the dialog and the question it is asking.
  if (channel_->isConnected() && helperUid() == launchedUid_) return;
  if (pending_ || channel_->isConnected()) vlog.debug("Stopping process");
  stopProcess();
}

void SModuleQueryConnect::launched(score::UserHelper*, os::LaunchIoPtr& io) {
  vlog.info("QueryConnect process started");
  // Remembered so that desktopUserChanged() can keep a dialog that already runs for the right
  // user.
  launchedUid_ = helperUid();
  channel_->ioAccept(io.release());
  // A new dialog counts its questions from 0, so a number left from the previous process would
  // make readMsg() drop valid answers.
  queryNumber_ = 0;
  if (pending_) sendStart();
}

void SModuleQueryConnect::launchFailed(score::UserHelper*, const plat::Exception& e) {
  vlog.error("Error launching helper: %s", e.str());
  failPending("QueryConnFailed");
}

void SModuleQueryConnect::ipcClosed(io::MsgIpc*) {
  vlog.info("Process gone");
  failPending("QueryConnAborted");
}

bool SModuleQueryConnect::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(name, "result") != 0) return true;
  uint32_t number = in.readU32();
  plat::String text = in.readString8(true);
  bool byUser = in.readU8() != 0;
  // The whole message has been read by now, so dropping a stale answer leaves none of its fields
  // behind in the stream.
  if (number != queryNumber_) {
    vlog.debug("Ignoring the answer to query %u", number);
    return true;
  }
  vlog.info("%s %s (permissions '%s')", text.empty() ? "rejected" : "accepted",
            byUser ? "by user" : "after timeout / dialog closure", text.c_str());
  queryNumber_++;
  kqauth::Permissions granted;
  try {
    granted = kqauth::Permissions(text.c_str());
  } catch (plat::Exception&) {
    vlog.error("Query returned bad permissions");
    granted = kqauth::Permissions();
  }
  // Nobody chose: the server's own time-out answer holds, whatever the
  // dialog sent, so a guest is never let in by a time-out.
  if (!byUser) granted = timeoutPerms_;
  svr::SConn* conn = pending_;
  pending_ = nullptr;
  if (conn) conn->queryConnectResult(granted, !byUser);
  return true;
}

}  // namespace smisc
