/*
 * Mirrors the join manager's state into the info and event databases and answers the user
 * interface's refresh request. A change runs from statusChanged through updateStatus, which
 * rebuilds the "Dgn/Cloud" nodes from nothing, then sets or clears the one event. A start-up error
 * cuts this short: only the event is made. Refresh requests arrive in readMsg and go to the
 * attached access callback first, then to the credentials. The two owners keep what this module
 * added, so clearing them drops the previous pass.
 */
#include "libs/hostedremoteaccess/SModuleCloudJoin.h"

#include <cstring>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"
#include "libs/hostedremoteaccess/JoinMgr.h"
#include "libs/hostedremoteaccess/NetworkErrorStatusEvent.h"
#include "libs/hostedremoteaccess/SFeatureCloudJoin.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"
#include "libs/score/UiComms.h"

namespace hostedremoteaccess {

namespace {

[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();

plat::LogSrc vlog("SModuleCloudJoin");

const char* const kEventId = "CloudJoin";

plat::String isoTime(int64_t t) {
  plat::DString text;
  plat::formatIso8601Utc(text, t, true);
  return plat::String(text.c_str());
}

// The texts are translated when this runs, so callers put their LocaleSetter in place first. The
// formatted description is a temporary that lives until the whole return expression is done.
score::StatusEvent generalEvent(const char* detail) {
  return score::StatusEvent(
      kEventId, score::StatusEvent::kError, LOC_TRANSLATE("hostedremoteaccess_err_gen_title"),
      loc::formatWith(LOC_TRANSLATE_RAW("hostedremoteaccess_err_gen_desc_fmt"), detail).c_str(),
      LOC_TRANSLATE("hostedremoteaccess_err_gen_sol"));
}

}  // namespace

SModuleCloudJoin::SModuleCloudJoin(score::SModuleMgr* core, SFeatureCloudJoin* feature)
    : score::SModule(core),
      core_(core),
      feature_(feature),
      joinMgr_(feature->joinMgr()),
      infoOwner_(core->getInfoDb()),
      eventOwner_(core->getEventDb()) {
  // Without a user interface channel no reader is registered, and the destructor's test of ipc
  // skips the removal.
  if (io::MsgIpc* ui = core_->getUiIpc()) {
    ipc = ui;
    ui->addReader("refreshCloudStatus", this);
  }
  // Told last, when both owners and the reader are ready for whatever the feature does with the
  // module.
  feature_->moduleAdded(this, true);
}

SModuleCloudJoin::~SModuleCloudJoin() {
  feature_->moduleAdded(this, false);
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

void SModuleCloudJoin::reload() {
  feature_->reload();
}

// The callback runs while notifications are still off, so that its own changes join the same
// update. Moving it below the enabling calls would split them.
void SModuleCloudJoin::statusChanged() {
  score::StatusDb* info = core_->getInfoDb();
  score::StatusDb* events = core_->getEventDb();
  info->enableNotify(false);
  events->enableNotify(false);
  updateStatus(core_);
  if (accessCallback_) accessCallback_->cloudJoinStatusChanged();
  events->enableNotify(true);
  info->enableNotify(true);
}

void SModuleCloudJoin::sendRefreshAllowed(bool joined) {
  io::MsgIpc* ui = core_->getUiIpc();
  if (!ui) return;
  try {
    rdr::FramedOutStream& os = ui->writeMsg("cloudRefreshAllowed");
    os.writeU8(joined ? 1 : 0);
    os.endMsg(true);
  } catch (const plat::Exception& e) {
    // A failed send is only logged: updateStatus calls this halfway through and must still publish
    // its nodes.
    vlog.debug("cloudRefreshAllowed not sent: %s", e.str());
  }
}

void SModuleCloudJoin::updateStatus(score::SModuleMgr*) {
  score::UiComms* uiComms = core_->getUiComms();
  const char* uiLocale = uiComms ? uiComms->getUiLocale() : nullptr;
  // The services did not start, so there is no membership to show. This returns before the
  // credentials are looked at.
  if (!joinMgr_.initError().isNull()) {
    loc::LocaleSetter locale(uiLocale);
    score::makeStatusEvent(eventOwner_, generalEvent(joinMgr_.initError()));
    return;
  }
  // Nodes not added again below disappear, such as "RenewalError" after a renewal that succeeded.
  infoOwner_.clear();
  // Left out while the core-status module has not made the parent.
  if (!infoOwner_.getDb()->findNode("Dgn")) return;
  score::StatusDb::Added cloud = infoOwner_.addNode("Dgn/Cloud", 2, true);
  cloud.node->setText("Korvane services");
  // The number places a child among its siblings, whatever the order of creation: ServerName 0,
  // TeamName 1, Status 3, the renewal times 4 and RenewalError 5.
  score::StatusDb::Node* status = cloud.node->addChild("Status", 3, &infoOwner_, true);
  const SCredentials* creds = joinMgr_.creds();
  // Null credentials count as not joined.
  bool joined = creds && creds->isJoined();
  sendRefreshAllowed(joined);
  if (!joined) {
    eventOwner_.clear();
    status->setText("Status: Not joined");
    cloud.publish();
    return;
  }
  const SCredentialsData& d = creds->data();
  status->setText("Status: Joined");
  // Zero means no renewal has happened yet, and the line is left out.
  if (d.lastRenewalTime > 0)
    cloud.node->addChild("LastRenewal", 4, &infoOwner_, true)
        ->setTextf("Last status check: %s", isoTime(d.lastRenewalTime).c_str());
  // A renewFrom of 0 reads "Next status check: immediately"; from 1 up the time is shown.
  cloud.node->addChild("NextRenewal", 4, &infoOwner_, true)
      ->setTextf("Next status check: %s",
                 d.renewFrom < 1 ? "immediately" : isoTime(d.renewFrom).c_str());
  cloud.node->addChild("ServerName", 0, &infoOwner_, true)
      ->setTextf("Server name: %s", d.serverName.c_str());
  cloud.node->addChild("TeamName", 1, &infoOwner_, true)
      ->setTextf("Team name: %s", d.team.name.c_str());
  cloud.publish();

  if (joinMgr_.status() == JoinStatus::None) {
    eventOwner_.clear();
    return;
  }
  // Needed before the switch, whose events take translated texts. The node texts are fixed English
  // and do not depend on it.
  loc::LocaleSetter locale(uiLocale);
  plat::String text;
  const hosted::HostedException& lastError = joinMgr_.lastError();
  bool haveEvent = true;
  // A placeholder, replaced in every case except a network problem left to the callback, where
  // haveEvent keeps it from being posted.
  score::StatusEvent event(kEventId, score::StatusEvent::kError, "", "", "");
  switch (joinMgr_.status()) {
    case JoinStatus::General:
      text = plat::String::format("General (%s)", lastError.str());
      event = generalEvent(lastError.str());
      break;
    case JoinStatus::Network:
      text = plat::String::format("Network (%s)", lastError.str());
      // Only the event is withheld; the RenewalError node below still says "Network (...)".
      if (accessCallback_ && accessCallback_->isCloudAccessEnabled())
        haveEvent = false;
      else
        event = getNetworkErrorStatusEvent(lastError, kEventId);
      break;
    case JoinStatus::Principal:
      text = plat::String("Principal");
      event = score::StatusEvent(kEventId, score::StatusEvent::kInfo,
                                 LOC_TRANSLATE("hostedremoteaccess_err_gen_title"),
                                 LOC_TRANSLATE("hostedremoteaccess_err_admin_down_desc"),
                                 LOC_TRANSLATE("hostedremoteaccess_err_gen_sol"));
      break;
    // Shares the default, so a status without a case of its own is shown as obsolete too.
    case JoinStatus::Obsolete:
    default:
      text = plat::String("Obsolete");
      event = score::StatusEvent(kEventId, score::StatusEvent::kError,
                                 LOC_TRANSLATE("hostedremoteaccess_err_obsolete_title"),
                                 LOC_TRANSLATE("hostedremoteaccess_err_obsolete_desc"),
                                 LOC_TRANSLATE("hostedremoteaccess_err_obsolete_sol"), 4,
                                 "CloudJoinOnlineEvent");
      break;
  }
  if (haveEvent)
    score::makeStatusEvent(eventOwner_, event);
  else
    eventOwner_.clear();
  score::StatusDb::Added error = infoOwner_.addNode("Dgn/Cloud/RenewalError", 5, true);
  error.node->setTextf("Renewal error: %s", text.c_str());
  error.publish();
}

bool SModuleCloudJoin::readMsg(const char* name, rdr::InStream&, io::MsgIpc*) {
  if (std::strcmp(name, "refreshCloudStatus") != 0) return true;
  // The callback has first claim. Only when it has no check pending are the credentials renewed
  // here, and without credentials the request does nothing.
  if (accessCallback_ && accessCallback_->refreshNow()) return true;
  if (SCredentials* creds = joinMgr_.creds()) creds->renewNow(false, false);
  return true;
}

}  // namespace hostedremoteaccess
