#include "libs/hostedremoteaccess/SModuleCloudAccess.h"

#include <climits>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedIo.h"
#include "libs/hosted/HostedRendezvousException.h"
#include "libs/hosted/RfbOfferCallback.h"
#include "libs/hostedremoteaccess/AllowCloudRfb.h"
#include "libs/hostedremoteaccess/CloudAccessStatus.h"
#include "libs/hostedremoteaccess/CloudConnTypes.h"
#include "libs/hostedremoteaccess/HostedListener.h"
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"
#include "libs/hostedremoteaccess/NetworkErrorStatusEvent.h"
#include "libs/hostedremoteaccess/SFeatureCloudAccess.h"
#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"
#include "libs/score/UiComms.h"

namespace hostedremoteaccess {

namespace {

[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();

plat::LogSrc vlog("SModuleCloudAccess");

const char* const kEventId = "CloudAccess";
constexpr int kNoCredentialsCeilingSecs = 300;

bool sameText(const plat::String& a, const plat::String& b) {
  if (a.isNull() || b.isNull()) return a.isNull() == b.isNull();
  return a == b;
}

score::StatusEvent generalEvent(const char* detail) {
  return score::StatusEvent(
      kEventId, score::StatusEvent::kError, LOC_TRANSLATE("hostedremoteaccess_err_gen_title"),
      loc::formatWith(LOC_TRANSLATE_RAW("hostedremoteaccess_err_gen_desc_fmt"), detail).c_str(),
      LOC_TRANSLATE("hostedremoteaccess_err_gen_sol"));
}

// A text of the refresh parameters, as a string.
plat::String bedText(const hosted::BedMap& map, const char* key) {
  return plat::String(map.get(key).asString().value.c_str());
}

}  // namespace

SModuleCloudAccess::SModuleCloudAccess(score::SModuleMgr* core, SFeatureCloudAccess* feature)
    : score::SModule(core),
      core_(core),
      feature_(feature),
      joinMgr_(feature->joinFeature()->joinMgr()),
      cloudJoinModule_(dynamic_cast<SModuleCloudJoin*>(feature->joinFeature()->findModule(core))),
      offerCallback_(feature->offerCallback()),
      udpRelay_(feature->udpRelay()),
      reapTimer_(this),
      retryTimer_(this),
      infoOwner_(core->getInfoDb()),
      eventOwner_(core->getEventDb()) {
  if (svr::SServerRfb* server = core_->getServer()) server->connNotifiers.insert(this);
  joinMgr_.addCallback(this, true);
  if (cloudJoinModule_) cloudJoinModule_->setAccessCallback(this);
  allowCloudRelayParam().addCallback(this);
  cloudConnTypesParam().addCallback(this);
  feature_->moduleAdded(this, true);
  retryTimer_.start(0);
}

SModuleCloudAccess::~SModuleCloudAccess() {
  if (svr::SServerRfb* server = core_->getServer()) server->connNotifiers.erase(this);
  joinMgr_.addCallback(this, false);
  // A core that leaves drops the join feature's module first.
  if (cloudJoinModule_ && feature_->joinFeature()->findModule(core_) == cloudJoinModule_)
    cloudJoinModule_->setAccessCallback(nullptr);
  allowCloudRelayParam().removeCallback(this);
  cloudConnTypesParam().removeCallback(this);
  feature_->moduleAdded(this, false);
  os::PowerMonitor::setCallback(resumeSlot_, nullptr, false);
  retryTimer_.stop();
  reapTimer_.stop();
  listener_.reset();
  failed_.reset();
}

void SModuleCloudAccess::setUdpRelay(bool enable) {
  if (enable == udpRelay_) return;
  udpRelay_ = enable;
  checkConnTypes();
}

void SModuleCloudAccess::configChanged(score::SModuleMgr*) {
  offerCallback_.setAuthInfo(svr::authenticationParam().getValueStr().c_str(),
                             svr::systemAuthPlatformName());
  retryTimer_.stop();
  decide();
}

void SModuleCloudAccess::updateStatus(score::SModuleMgr*) {
  score::UiComms* ui = core_->getUiComms();
  loc::LocaleSetter locale(ui ? ui->getUiLocale() : nullptr);
  CloudAccessStatus(infoOwner_, eventOwner_)
      .publish(cloudAccessStateOf(*this, joinMgr_, feature_->getServerManager()),
               core_->getUiIpc());
}

void SModuleCloudAccess::ioAccept(io::Io* io) {
  io->addFlag(kEventId);
  // A cloud viewer is never let in unauthenticated: unless the desktop
  // user is asked instead, the "None" flow is refused to it.
  if (!io->hasFlag("requiresQuery")) io->addFlag("requiresAuth");
  if (io::IoAcceptor* acceptor = core_->getConnAcceptor())
    acceptor->ioAccept(io);
  else
    io->shutdown(false, false);
}

void SModuleCloudAccess::stateChanged(svr::SConn* conn, uint32_t state) {
  if (state != 3) return;
  if (auto* hostedIo = dynamic_cast<hosted::HostedIo*>(conn->getIo()))
    hostedIo->reportConnSuccess();
}

bool SModuleCloudAccess::isCloudAccessEnabled() {
  return allowCloudRfbParam();
}

void SModuleCloudAccess::cloudJoinStatusChanged() {
  updateStatus(core_);
}

bool SModuleCloudAccess::refreshNow() {
  if (!retryTimer_.isArmed() || retryTimer_.getRemaining() <= 0) return false;
  retryTimer_.stop();
  decide();
  return true;
}

void SModuleCloudAccess::joinMgrCredentialsChanged(bool) {
  if (joinMgr_.canListen() && !retryTimer_.isArmed()) armRetry(backoff_.next(retryCeiling()));
  decide();
}

void SModuleCloudAccess::decide() {
  SCredentials* creds = joinMgr_.creds();
  if (!allowCloudRfbParam() || !joinMgr_.canListen() || !creds) {
    stopListening();
    retryTimer_.stop();
    eventOwner_.removeNode(kEventId);
    return;
  }
  if (!sameText(principal_, creds->data().principal)) stopListening();
  if (!listener_ && !retryTimer_.isArmed()) startListening();
}

void SModuleCloudAccess::startListening() {
  try {
    const SCredentialsData& data = joinMgr_.creds()->data();
    displayName_ = plat::String::format("[%s]", data.serverId.c_str());
    if (!sameText(principal_, data.principal)) principal_ = data.principal;
    lastError_.reset();
    vlog.info("Beginning listening as %s", displayName_.c_str());
    listener_.reset();
    listener_ = std::make_unique<HostedListener>(joinMgr_.context(), &offerCallback_, this,
                                                 effectiveCloudConnTypes(udpRelay_), this, links_);
    rendezvousState_ = 0;
    listener_->setAcceptor(this);
    os::PowerMonitor::setCallback(resumeSlot_, this, true);
  } catch (plat::Exception& e) {
    vlog.error("Failed to listen: %s", e.str());
    listener_.reset();
    displayName_ = plat::String();
    principal_ = plat::String();
    lastError_.reset();
    score::UiComms* ui = core_->getUiComms();
    loc::LocaleSetter locale(ui ? ui->getUiLocale() : nullptr);
    score::makeStatusEvent(eventOwner_, generalEvent(e.str()));
  }
}

void SModuleCloudAccess::stopListening() {
  if (listener_) vlog.info("Stopped listening as %s", displayName_.c_str());
  os::PowerMonitor::setCallback(resumeSlot_, nullptr, false);
  listener_.reset();
  displayName_ = plat::String();
  principal_ = plat::String();
  lastError_.reset();
}

void SModuleCloudAccess::checkConnTypes() {
  if (!listener_) return;
  if (listener_->allowedTypes() == effectiveCloudConnTypes(udpRelay_)) return;
  vlog.info("Resetting Rendezvous to change allowed connection types...");
  os::PowerMonitor::setCallback(resumeSlot_, nullptr, false);
  listener_.reset();
  retryTimer_.start(0);
}

int SModuleCloudAccess::retryCeiling() const {
  if (joinMgr_.creds() && joinMgr_.capsClient())
    return int(std::min<unsigned>(joinMgr_.capsClient()->maxRetrySecs(), INT_MAX));
  return kNoCredentialsCeilingSecs;
}

void SModuleCloudAccess::armRetry(int secs) {
  retryTimer_.start(secs <= INT_MAX / 1000 ? secs * 1000 : INT_MAX);
}

void SModuleCloudAccess::rendezvousFailed(hosted::HostedRendezvous*,
                                          const hosted::HostedException& reported, int) {
  vlog.info("Failed listening as %s: %s", displayName_.c_str(), reported.str());
  // The report may belong to the listener deleted below: only the copy is
  // used from here on. The rendezvous client touches nothing of itself
  // after this call.
  lastError_ = std::make_unique<hosted::HostedException>(reported.kind(), reported);
  const hosted::HostedException& error = *lastError_;
  os::PowerMonitor::setCallback(resumeSlot_, nullptr, false);
  failed_ = std::move(listener_);
  reapTimer_.start(0);
  displayName_ = plat::String();
  principal_ = plat::String();
  const char* code = error.code();
  if (strcmp(code, "HTTPUnauthorized") == 0) {
    SCredentials* creds = joinMgr_.creds();
    vlog.info("Attempting refresh of stale credentials for %s",
              creds ? creds->data().serverId.c_str() : "");
    joinMgr_.requestPrincipalRefresh();
    updateStatus(core_);
    return;
  }
  {
    score::UiComms* ui = core_->getUiComms();
    loc::LocaleSetter locale(ui ? ui->getUiLocale() : nullptr);
    if (strcmp(code, hosted::kCodeRdvDuplicatePrincipal) == 0) {
      score::makeStatusEvent(
          eventOwner_,
          score::StatusEvent(
              kEventId, score::StatusEvent::kWarning,
              LOC_TRANSLATE("hostedremoteaccess_err_duplicate_title"),
              LOC_TRANSLATE("hostedremoteaccess_err_duplicate_desc"),
              loc::formatWith(LOC_TRANSLATE_RAW("hostedremoteaccess_err_duplicate_sol")).c_str(), 1,
              "SModuleCloudJoin"));
      armRetry(retryCeiling());
    } else {
      bool network = strcmp(code, hosted::kCodeNetwork) == 0 ||
                     strcmp(code, "HTTPInternalServerError") == 0 ||
                     strcmp(code, "HTTPServiceUnavailable") == 0;
      score::makeStatusEvent(eventOwner_, network ? getNetworkErrorStatusEvent(error, kEventId)
                                                  : generalEvent(error.str()));
      armRetry(backoff_.next(retryCeiling()));
    }
  }
  vlog.debug("Retrying listening in %ds", retryTimer_.getInterval() / 1000);
  updateStatus(core_);
}

void SModuleCloudAccess::rendezvousStateChanged(hosted::HostedRendezvous*, int state) {
  bool changed = state != rendezvousState_;
  rendezvousState_ = state;
  if (changed) updateStatus(core_);
  if (state != 0) eventOwner_.removeNode(kEventId);
}

void SModuleCloudAccess::rendezvousPolled() {
  backoff_.scheduleReset();
}

void SModuleCloudAccess::getRefreshOfferData(plat::MBuf<unsigned char>& out) {
  hosted::BedMap top;
  auto* params = new hosted::BedSeq;
  auto* entry = new hosted::BedMap;
  entry->setString("any/name", "actions");
  entry->setString("any/value", "directory-refresh");
  params->append(entry);
  top.set("any/parameters", hosted::BedPtr(params));
  out = hosted::encodeBed(top);
}

void SModuleCloudAccess::refreshRequested(const plat::MBuf<unsigned char>& data) {
  plat::String action, viewer, server;
  try {
    hosted::BedReader reader(data.length(), data.data());
    hosted::BedPtr top = hosted::decodeBed(reader, nullptr, true);
    hosted::BedSeq& params = top->asMap().get("any/parameters").asSeq();
    for (const hosted::BedPtr& p : params.value) {
      hosted::BedMap& m = p->asMap();
      plat::String name = bedText(m, "any/name");
      if (name == "action")
        action = bedText(m, "any/value");
      else if (name == "viewer-id")
        viewer = hosted::HostedIo::makePeerNameIndexed(bedText(m, "any/value").c_str(), nullptr);
      else if (name == "server-id")
        // Formed as a cloud connection forms its own endpoint, whose display
        // text is the server's id: a name without it never matches one.
        server =
            hosted::HostedIo::makePeerName(principal_.c_str(), bedText(m, "any/value").c_str());
    }
  } catch (plat::Exception& e) {
    vlog.error("Unexpected refresh data: %s", e.str());
  }
  if (action == "directory-refresh") {
    if (SCredentials* creds = joinMgr_.creds()) creds->renewNow(true, false);
  } else if (action == "end-connection") {
    vlog.info("Received action to end a connection");
    endConnection(viewer, server);
  } else if (!action.isNull()) {
    vlog.info("Received unsupported refresh action '%s'", action.c_str());
  }
  // The owner may have stopped listening meanwhile.
  if (listener_) listener_->rendezvous().refreshComplete();
}

void SModuleCloudAccess::endConnection(const plat::String& viewer, const plat::String& server) {
  svr::SServerRfb* rfbServer = core_->getServer();
  if (!rfbServer) return;
  score::UiComms* ui = core_->getUiComms();
  loc::LocaleSetter locale(ui ? ui->getUiLocale() : nullptr);
  rfb::ConnClose reason(LOC_TRANSLATE("hostedremoteaccess_session_terminated"), "SessionClosed",
                        rfb::ConnClose::kSession);
  bool both = !viewer.isNull() && !server.isNull() && viewer.length() && server.length();
  rfbServer->disconnectClients(both ? viewer.c_str() : "", both ? server.c_str() : "", reason);
}

bool SModuleCloudAccess::handleTimeout(plat::Timer* timer) {
  if (timer == &reapTimer_) {
    failed_.reset();
    return false;
  }
  decide();
  updateStatus(core_);
  return false;
}

void SModuleCloudAccess::systemResumed() {
  if (!listener_) return;
  vlog.info("Resuming ...");
  listener_->client()->httpClient().closeIdleConnections();
  listener_->rendezvous().resume();
}

void SModuleCloudAccess::parameterChanged(plat::ConfigParameter*, int) {
  checkConnTypes();
}

}  // namespace hostedremoteaccess
