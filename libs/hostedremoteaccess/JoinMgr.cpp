/*
 * Builds the cloud objects in a chain, each from the ones before it, and then follows the
 * credential manager. When a step throws a plat::Exception, creds_ ends up null, and that null is
 * what the other methods test before doing cloud work. Renewal outcomes come back through the two
 * credentialsRenew methods, which set the status first, then refresh the owner, then tell the
 * modules, so both see the new state.
 */
#include "libs/hostedremoteaccess/JoinMgr.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hostedremoteaccess/CapsRequest.h"
#include "libs/hostedremoteaccess/ServerOperations.h"

namespace hostedremoteaccess {

namespace {

plat::LogSrc vlog("JoinMgr");

bool isNetworkCode(const char* code) {
  return std::strcmp(code, "Network") == 0 || std::strcmp(code, "HTTPInternalServerError") == 0 ||
         std::strcmp(code, "HTTPServiceUnavailable") == 0;
}

}  // namespace

JoinMgr::JoinMgr(JoinMgrOwner* owner, os::PersistentStore& keyStore, const char* serverModeName,
                 bool serviceMode)
    : owner_(owner),
      serverModeName_(serverModeName),
      serviceMode_(serviceMode),
      store_(&keyStore, false),
      lastError_(hosted::HostedException::kNoError, nullptr, "") {
  try {
    context_ = owner_->loadCloudContext();
    client_.reset(new hosted::HostedClient(context_, nullptr));
    urlSources_ = owner_->makeUrlSources(context_, *client_);
    // A negative limit is raised to 0 before the conversion; -1 would otherwise become a huge
    // unsigned number.
    capsClient_ = std::make_unique<CapsClient>(
        *client_, *urlSources_,
        unsigned(std::max(context_->vendorConfig()->bootstrapConfig().maxBackoffSecs(), 0)));
    updateId_ = owner_->readUpdateId();
    creds_ = std::make_unique<SCredentials>(*capsClient_, this, updateId_, store_, serverModeName,
                                            !serviceMode);
    setContextIdentity();
  } catch (const plat::Exception& e) {
    vlog.error("Cannot initialize services: %s", e.str());
    // Nothing may go out through a half-built client.
    creds_.reset();
    capsClient_.reset();
    client_.reset();
    context_.reset();
    updateId_ = plat::String();
    initError_ = plat::String(e.str());
  }
}

// Users go before what they use: the credential manager refers to the caps client, which was built
// on the client and the address sources.
JoinMgr::~JoinMgr() {
  initError_ = plat::String();
  creds_.reset();
  capsClient_.reset();
  urlSources_.reset();
  client_.reset();
  context_.reset();
}

void JoinMgr::addCallback(Callback* callback, bool add) {
  if (add) {
    callbacks_.push_back(callback);
    return;
  }
  auto it = std::find(callbacks_.begin(), callbacks_.end(), callback);
  if (it != callbacks_.end()) callbacks_.erase(it);
}

void JoinMgr::start() {
  if (creds_) creds_->setStarted(true);
}

// The context gets the identity before the modules are told, so a module can send requests from
// its callback.
bool JoinMgr::reload() {
  if (!creds_) return false;
  bool changed = creds_->load();
  if (changed) status_ = JoinStatus::None;
  setContextIdentity();
  if (changed) notifyCallbacks(refreshed_);
  return changed;
}

void JoinMgr::requestPrincipalRefresh() {
  PLAT_ASSERT(creds_ && creds_->isJoined());
  // Set before the renewal begins, so that its outcome has the last word. Until then canListen()
  // is false.
  status_ = JoinStatus::Principal;
  creds_->renewNow(false, true);
  owner_->refreshCloudStatus();
}

// General and Network failures do not count against listening, because the principal in hand may
// still work.
bool JoinMgr::canListen() const {
  return creds_ && creds_->isJoined() && status_ != JoinStatus::Principal &&
         status_ != JoinStatus::Obsolete;
}

void JoinMgr::setContextIdentity() {
  if (!context_ || !creds_) return;
  const SCredentialsData& d = creds_->data();
  context_->setCredentials(d.principal, d.principalPassword, nullptr, d.serverId);
}

void JoinMgr::notifyCallbacks(bool refreshed) {
  // Walks the live vector, so a callback must not add or remove callbacks from here.
  for (Callback* c : callbacks_) c->joinMgrCredentialsChanged(refreshed);
}

void JoinMgr::credentialsRenewed(bool refreshed) {
  status_ = JoinStatus::None;
  // A renewal may have brought a new principal or password.
  setContextIdentity();
  bool old = refreshed_;
  // Holds only during the notifications: a reload() made from a callback passes the same flag on.
  // The old value returns even when a callback throws.
  refreshed_ = refreshed;
  try {
    owner_->refreshCloudStatus();
    notifyCallbacks(refreshed);
  } catch (...) {
    refreshed_ = old;
    throw;
  }
  refreshed_ = old;
}

void JoinMgr::credentialsRenewFailed(const hosted::HostedException& e) {
  const char* code = e.code();
  if (std::strcmp(code, kCodeDirServerDeleted) == 0) {
    status_ = JoinStatus::None;
    setContextIdentity();
  } else if (std::strcmp(code, kCodeDirNoPrincipal) == 0) {
    status_ = JoinStatus::Principal;
  } else if (std::strcmp(code, kCodeCapsObsolete) == 0) {
    status_ = JoinStatus::Obsolete;
  } else {
    status_ = isNetworkCode(code) ? JoinStatus::Network : JoinStatus::General;
    // Only general and network failures are kept; the three codes above leave the previous error
    // in place.
    lastError_ = e;
  }
  owner_->refreshCloudStatus();
  notifyCallbacks(refreshed_);
}

}  // namespace hostedremoteaccess
