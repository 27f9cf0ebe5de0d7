/*
 * Runs one cloud membership operation to its end on the process's main loop. A flow starts a
 * request on ops_ and the time-out timer, then blocks in run() while callbacks store or erase the
 * credentials and leave any failure in result_; run() then throws that failure or tells a running
 * server to reload. pendingJoin_ selects between two modes: while it is set, the request on the
 * wire is the already-joined check, and its failure or time-out leads to the real join instead of
 * ending the flow.
 */
#include "libs/hostedremoteaccess/ServerRegistrationApp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocaleText.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/loc/QuantityFormat.h"
#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/hostedremoteaccess/CodeText.h"
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"
#include "libs/hostedremoteaccess/JoinMgr.h"
#include "libs/hostedremoteaccess/JoinToken.h"
#include "libs/hostedremoteaccess/ServerDescription.h"
#include "libs/smisc/CtrlCommsClientHelper.h"

namespace hostedremoteaccess {

namespace {

plat::LogSrc vlog("ServerRegistrationApp");

// The texts are there before main runs.
[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();

// A retry delay so long that adding the time-out would overflow is cut.
constexpr int kMaxRetryDelayMs = 2147423647;

const CodeText kFailureTexts[] = {
    {"HTTPForbidden", "hostedremoteaccess_joincloud_tokeninvalid"},
    {"DIRMaxServersReached", "hostedremoteaccess_joincloud_maxservers"},
    {"DIRBadHostname", "hostedremoteaccess_joincloud_badcomputername"},
    {"CAPSObsolete", "hostedremoteaccess_joincloud_obsolete"},
};

bool isNetworkCode(const char* code) {
  return std::strcmp(code, "Network") == 0 || std::strcmp(code, "HTTPInternalServerError") == 0 ||
         std::strcmp(code, "HTTPServiceUnavailable") == 0;
}

void writeLine(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

// A code in kFailureTexts gets its fixed text alone; a network code gets the general text, a blank
// line and the error's own words. Anything else, such as HTTPUnauthorized, keeps its own text.
plat::String registrationErrorText(const hosted::HostedException& error) {
  plat::String text;
  if (const char* key = findCodeText(kFailureTexts, error.code()))
    text = plat::String(LOC_TRANSLATE(key));
  else if (isNetworkCode(error.code()))
    text = plat::String::format("%s\n\n%s", LOC_TRANSLATE("hostedremoteaccess_joincloud_network"),
                                error.str());
  else
    text = plat::String(error.str());
  // What an exception can hold, cut on a character boundary.
  plat::Exception cut(text.c_str());
  return plat::String(cut.str());
}

ServerRegistrationApp::ServerRegistrationApp(JoinMgr& joinMgr)
    : joinMgr_(joinMgr), timeout_(this), next_(this) {
  // Without a client ops_ stays empty, and checkInit() turns that into an exception at the start
  // of a flow.
  if (CapsClient* caps = joinMgr_.capsClient())
    ops_ = std::make_unique<ServerOperations>(*caps, this);
}

ServerRegistrationApp::~ServerRegistrationApp() {
  result_.reset();
  timeout_.stop();
  next_.stop();
  // ops_ holds this object as its callback. Left to reverse declaration order, it would outlive
  // the timers, pendingJoin_ and result_ that those callbacks use.
  ops_.reset();
}

void ServerRegistrationApp::checkInit() const {
  if (!ops_ || !joinMgr_.creds())
    throw plat::Exception(joinMgr_.initError().isNull() ? "Cannot initialize services"
                                                        : joinMgr_.initError().c_str());
}

void ServerRegistrationApp::join(const char* tokenArg, const plat::StringSet& groupNames,
                                 const char* name, int displayNumber) {
  checkInit();
  startJoin({plat::String(tokenArg), groupNames, plat::String(name), displayNumber});
  run();
}

void ServerRegistrationApp::startJoin(const JoinArgs& args) {
  // Parsed before anything is sent, so an expired token throws to the caller without a request.
  JoinToken token(args.token);
  ServerDescription d(joinMgr_.serverModeName(), !joinMgr_.serviceMode(), args.displayNumber);
  if (!args.name.isNull() && plat::strCompare(d.name, args.name) != 0) d.name = args.name;
  vlog.info("Joining a cloud team as '%s'", d.name.c_str());
  // Null when the token names no team; registrationComplete() falls back on it when the answer has
  // no team id.
  tokenTeam_ = JoinToken::teamId(token.token());
  ops_->registerServer(token.token(), d, joinMgr_.updateId(), args.groupNames);
  timeout_.start(kTimeoutMs);
}

bool ServerRegistrationApp::joinUnlessJoined(const char* tokenArg,
                                             const plat::StringSet& groupNames, const char* name,
                                             int displayNumber, bool rejoin) {
  checkInit();
  JoinArgs args{plat::String(tokenArg), groupNames, plat::String(name), displayNumber};
  bool check = false;
  if (!rejoin) {
    try {
      plat::String team = JoinToken::teamId(JoinToken(tokenArg).token());
      if (!team.isNull()) {
        // Reloaded first, so that the comparison below uses the credentials as they are stored
        // now.
        joinMgr_.reload();
        const SCredentials& creds = *joinMgr_.creds();
        check = creds.isJoined() && plat::strCompare(creds.data().team.id, team) == 0;
      }
    } catch (const plat::Exception& e) {
      // A token that cannot be parsed is not reported here: check stays false, and startJoin()
      // parses the same argument again and throws to the caller.
      vlog.debug("Not checked whether already joined: %s", e.str());
    }
  }
  alreadyJoined_ = false;
  if (check) {
    // Set before the renewal starts, because the callbacks tell the check from a real join by this
    // pointer alone.
    pendingJoin_ = std::make_unique<JoinArgs>(std::move(args));
    startRefresh(displayNumber);
  } else {
    startJoin(args);
  }
  run();
  return alreadyJoined_;
}

void ServerRegistrationApp::leave() {
  checkInit();
  const SCredentials& creds = *joinMgr_.creds();
  if (!creds.isJoined())
    throw plat::Exception(LOC_TRANSLATE("hostedremoteaccess_leavecloud_notjoined"));
  vlog.info("Leaving the cloud team as %s", creds.data().serverId.c_str());
  ops_->unregisterServer(creds.data().serverId, creds.data().serverSecret);
  timeout_.start(kTimeoutMs);
  run();
}

void ServerRegistrationApp::refresh(int displayNumber) {
  checkInit();
  // Returns before run(), so an unjoined computer sends no request and no server is told to
  // reload.
  if (!joinMgr_.creds()->isJoined()) return;
  startRefresh(displayNumber);
  run();
}

void ServerRegistrationApp::startRefresh(int displayNumber) {
  const SCredentials& creds = *joinMgr_.creds();
  ServerDescription d(joinMgr_.serverModeName(), !joinMgr_.serviceMode(), displayNumber);
  ops_->renewServer(creds.data().serverId, creds.data().serverSecret, d, false);
  timeout_.start(kTimeoutMs);
}

void ServerRegistrationApp::statusRefresh(int displayNumber) {
  try {
    refresh(displayNumber);
  } catch (const hosted::HostedException& e) {
    // Works because serverOpFailed() replaces only the text of the error and run() rethrows it
    // with its code.
    if (std::strcmp(e.code(), kCodeDirServerDeleted) != 0) throw;
    forgetDeletedServer();
  }
}

void ServerRegistrationApp::forgetDeletedServer() {
  vlog.info("The directory deleted this server: erasing its cloud credentials");
  // The order matters: the reload must find the file gone for the join manager to drop the
  // membership, and a running server must not reread the old file. If the erase throws, neither
  // follows.
  joinMgr_.store().erase();
  joinMgr_.reload();
  tellServerToReload();
}

void ServerRegistrationApp::joinNext() {
  timeout_.stop();
  // A failed write of the renewed credentials may be held here; it must not become the outcome of
  // the join that follows. ended_ stays false, so run() keeps waiting.
  result_.reset();
  // Started from the loop: the operations object that called is dropped.
  next_.start(0);
}

void ServerRegistrationApp::run() {
  os::AppLoop* loop = os::AppLoop::instance();
  if (!loop) throw plat::Exception("No main loop to run the request on");
  // Clears the previous outcome, so a request has to report from inside loop->run(); anything set
  // earlier would be lost here.
  result_.reset();
  ended_ = false;
  loop->run();
  timeout_.stop();
  // A loop asked to stop by a signal (or stopped before) is no success: the
  // directory may not have seen the request, and nothing was stored.
  if (!ended_) throw plat::Exception("Interrupted before the directory answered");
  std::unique_ptr<plat::Exception> result = std::move(result_);
  if (!result) {
    tellServerToReload();
    return;
  }
  // Throwing through the base class would slice off the directory's code and kind, so this type is
  // rethrown as itself. Others, a time-out included, leave as a plain plat::Exception.
  if (auto* hosted = dynamic_cast<hosted::HostedException*>(result.get()))
    throw hosted::HostedException(*hosted);
  throw plat::Exception(*result);
}

void ServerRegistrationApp::tellServerToReload() {
  try {
    smisc::CtrlCommsClientHelper server;
    server.reload();
  } catch (const plat::Exception& e) {
    // The file takes effect when a server starts.
    vlog.debug("No running server told to reload: %s", e.str());
  }
}

void ServerRegistrationApp::finish() {
  ended_ = true;
  timeout_.stop();
  os::AppLoop::quit(0);
}

// Handles the answers to both a registration and a renewal.
void ServerRegistrationApp::registrationComplete(const SCredentialsData& r,
                                                 bool notAllGroupsAdded) {
  SCredentialsData record = r;
  // What the answer left out is kept only for the same server: a join that
  // gave another identity must not pair it with the old one's secrets.
  const SCredentialsData& current = joinMgr_.creds()->data();
  if (!current.serverId.isNull() && plat::strCompare(current.serverId, r.serverId) == 0) {
    if (record.serverSecret.isNull()) record.serverSecret = current.serverSecret;
    // A renewal can come back without the password; writing the answer as it is would drop the
    // stored one.
    if (record.principalPassword.isNull()) record.principalPassword = current.principalPassword;
    if (record.team.id.isNull()) record.team.id = current.team.id;
  }
  // The answer may leave the team's id out, but the file does not read back
  // without it: a new server is in the team its token names, and without
  // one the join is not stored rather than lost at the next start.
  if (record.team.id.isNull()) record.team.id = tokenTeam_;
  // Only a warning: the registration stands and is still stored.
  if (notAllGroupsAdded)
    writeLine(loc::wrapText(LOC_TRANSLATE("hostedremoteaccess_joincloud_groupserror"), 79, 0));
  if (record.team.id.isNull()) {
    result_ = std::make_unique<plat::Exception>(
        "The directory's answer names no team; the computer was not joined.");
  } else {
    try {
      joinMgr_.store().write(*record.toBed());
      vlog.info("Stored the cloud credentials of %s", record.serverId.c_str());
    } catch (const plat::Exception& e) {
      result_ = std::make_unique<plat::Exception>(e);
    }
  }
  if (pendingJoin_) {
    // The check's renewal: joined to the token's team unless the file
    // could not be written.
    if (result_) return joinNext();
    // The check is over and the waiting join is dropped, so nothing gets registered.
    pendingJoin_.reset();
    alreadyJoined_ = true;
  }
  finish();
}

void ServerRegistrationApp::serverUnregistered() {
  try {
    joinMgr_.store().erase();
  } catch (const plat::Exception& e) {
    // Makes leave() throw although the directory has already unregistered the server, and no
    // running server is told to reload.
    result_ = std::make_unique<plat::Exception>(e);
  }
  finish();
}

void ServerRegistrationApp::serverOpFailed(const hosted::HostedException& error) {
  if (pendingJoin_) {
    // Whatever failed, the check says "not joined".
    vlog.debug("Already-joined check failed: %s", error.str());
    if (std::strcmp(error.code(), kCodeDirServerDeleted) == 0) {
      try {
        forgetDeletedServer();
      } catch (const plat::Exception& e) {
        // Logged only, since the join that follows writes new credentials anyway.
        vlog.error("%s", e.str());
      }
    }
    return joinNext();
  }
  // The copy keeps the code for callers while the text becomes the one meant for the user.
  auto failure = std::make_unique<hosted::HostedException>(error);
  failure->setText(registrationErrorText(error));
  result_ = std::move(failure);
  finish();
}

void ServerRegistrationApp::serverOpRetrying(int delayMs) {
  plat::DString text =
      loc::formatWith(LOC_TRANSLATE_RAW("hostedremoteaccess_joincloud_retrybackoff_fmt"),
                      loc::formatPeriod(delayMs / 1000).c_str());
  writeLine(text.c_str());
  // Restarts the time-out to cover the wait plus a full answer period: a 30000 ms delay gives
  // 90000 ms. At the upper bound the sum is exactly 2147483647, the largest 32-bit int.
  timeout_.start(std::clamp(delayMs, 0, kMaxRetryDelayMs) + kTimeoutMs);
}

bool ServerRegistrationApp::handleTimeout(plat::Timer* timer) {
  if (timer == &next_) {
    // Emptying pendingJoin_ switches the callbacks to the real join, whose failures now end the
    // flow.
    std::unique_ptr<JoinArgs> args = std::move(pendingJoin_);
    // Replaces the check's operations object, which is possible here because the call comes from
    // the timer and not from that object.
    ops_ = std::make_unique<ServerOperations>(*joinMgr_.capsClient(), this);
    try {
      startJoin(*args);
    } catch (const plat::Exception& e) {
      // The exception is kept for run() to throw to the command, rather than passing through the
      // loop's timer handling.
      result_ = std::make_unique<plat::Exception>(e);
      finish();
    }
    return false;
  }
  if (pendingJoin_) {
    vlog.debug("Already-joined check timed out");
    // A silent directory during the check does not fail the command; the join gets a time-out
    // period of its own.
    joinNext();
    return false;
  }
  result_ = std::make_unique<plat::TimedOut>();
  ended_ = true;
  os::AppLoop::quit(0);
  return false;
}

}  // namespace hostedremoteaccess
