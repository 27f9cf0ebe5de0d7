/*
 * Holds the host's cloud identity, keeps its stored copy in step and renews it in time. Loading or
 * starting arms a timer; the timer or renewNow() starts a RenewRequest, whose outcome goes to
 * renewed() or renewFailed(). These drop the request, plan what comes next and call the callback
 * last. A renewal is either planned or in flight, not both: the timer is stopped before a request
 * starts early, and the request is dropped before the timer is armed again.
 */
#include "libs/hostedremoteaccess/SCredentials.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "libs/hostedremoteaccess/CapsClient.h"
#include "libs/hostedremoteaccess/CredentialsStore.h"
#include "libs/hostedremoteaccess/ServerDescription.h"

namespace hostedremoteaccess {

plat::IntParameter& cloudMaxRenewDelaySecsParam() {
  // Built on first use, so code running during static initialisation can call this as well. The
  // default, INT_MAX seconds, is in effect no limit.
  static plat::IntParameter param("_CloudMaxRenewDelaySecs", "", INT_MAX, true, nullptr, 1,
                                  INT_MAX);
  return param;
}

namespace {

plat::LogSrc vlog("SCredentials");

[[maybe_unused]] const plat::IntParameter& registeredMaxRenewDelay = cloudMaxRenewDelaySecsParam();

constexpr plat::Time kDay = 864000000000LL;
// Failed renewals are retried at least this far apart at the most.
constexpr int kMinBackoffCeilingSecs = 28800;

// Uniform below `n` from the stream.
uint32_t drawBelow(rdr::PseudoRandomStream& random, uint32_t n) {
  // The largest value that keeps the remainder even. For n = 603 it is 4294966994; the 301 values
  // above are drawn again, as they would favour small results. `n` must not be 0.
  uint32_t limit = uint32_t((uint64_t(1) << 32) / n * n - 1);
  for (;;) {
    uint32_t v = random.readU32();
    if (v <= limit) return v % n;
  }
}

void logSaveError(const plat::Exception& e) {
  bool typed = *e.type() != '\0';
  vlog.error("Error saving credentials: %s%s%s%s", typed ? "[" : "", e.type(), typed ? "] " : "",
             e.str());
}

}  // namespace

SCredentials::SCredentials(CapsClient& caps, SCredentialsCallback* callback, const char*,
                           CredentialsStore& store, const char* serverModeName, bool withUserName)
    : CapsCredProvider(&caps),
      callback_(callback),
      store_(store),
      serverModeName_(serverModeName),
      withUserName_(withUserName),
      renewTimer_(this) {
  load();
}

// The request refers back to this object, so it goes before the members it uses.
SCredentials::~SCredentials() {
  renewRequest_.reset();
  renewTimer_.stop();
}

bool SCredentials::getBasicCredentials(plat::String& user, plat::String& password) {
  if (data_.serverId.isNull() || data_.serverSecret.isNull()) return false;
  user = data_.serverId;
  password = data_.serverSecret;
  return true;
}

// 0 when the timer is not armed, as while a request is in flight.
plat::Time SCredentials::nextRenewal() const {
  return renewTimerArmed() ? renewTimer_.getDeadline() : 0;
}

void SCredentials::quiesce() {
  renewRequest_.reset();
  renewTimer_.stop();
  refreshPrincipal_ = false;
  backoff_.reset();
}

// Returns whether the server id or the joined state changed. The old values are copied first
// because the record is replaced before they are compared. A missing or unreadable record counts
// as not joined.
bool SCredentials::load() {
  plat::String oldId = data_.serverId;
  bool wasJoined = data_.isJoined();
  int64_t oldRenewFrom = data_.renewFrom;
  data_ = SCredentialsData();
  if (hosted::BedPtr stored = store_.read()) {
    try {
      data_ = SCredentialsData(stored);
    } catch (const plat::Exception& e) {
      vlog.debug("Unable to read credentials: %s", e.str());
      data_ = SCredentialsData();
    }
  }
  bool serverIdChanged = plat::strCompare(oldId, data_.serverId) != 0;
  if (data_.isJoined()) {
    bool renewFromChanged = wasJoined && data_.renewFrom != oldRenewFrom;
    // A request made for the old id must not write its answer into the new record.
    if (serverIdChanged) quiesce();
    // A request in flight is left to plan the next renewal when it ends.
    if (started_ && !renewRequest_ && (renewFromChanged || !renewTimerArmed()))
      scheduleRenewalAt(
          nextRenewalTime(plat::getTime(), data_.renewFrom, cloudMaxRenewDelaySecsParam()));
  } else {
    quiesce();
  }
  return serverIdChanged || wasJoined != data_.isJoined();
}

// Before `renewFrom` the wait lasts until then; afterwards it is a random number of whole seconds.
// `maxDelaySecs` caps both, so a low cap can bring a renewal forward.
plat::Time SCredentials::nextRenewalTime(plat::Time now, plat::Time renewFrom, int maxDelaySecs) {
  plat::Time max = plat::Time(maxDelaySecs) * plat::kTimeUnitsPerSec;
  plat::Time delay;
  if (now <= renewFrom) {
    delay = std::min(renewFrom - now, max);
  } else {
    plat::Time elapsed = now - renewFrom;
    plat::Time days = elapsed / kDay;
    // The spread shrinks the longer the renewal is overdue: 1800 up to day 3, and 1800 / (5 - 2) =
    // 600 on day 5, a delay of 0 to 602 seconds. With `renewFrom` 0 the days are so many that it
    // is 0, leaving 0 to 2 seconds. The lower bound of 3 keeps the divisor at 1 or more.
    uint32_t window = uint32_t(1800 / (std::max<plat::Time>(days, 3) - 2));
    rdr::PseudoRandomStream random(uint64_t(elapsed), true);
    delay = std::min(plat::Time(drawBelow(random, window + 3)) * plat::kTimeUnitsPerSec, max);
  }
  return now + delay;
}

void SCredentials::scheduleRenewalAt(plat::Time t) {
  plat::DString text;
  plat::formatIso8601Utc(text, t, true);
  vlog.debug("Next renewal at %s", text.c_str());
  renewTimer_.start(t);
}

void SCredentials::setStarted(bool on) {
  started_ = on;
  if (!on) {
    quiesce();
  } else if (isJoined() && !renewRequest_ && !renewTimerArmed()) {
    scheduleRenewalAt(
        nextRenewalTime(plat::getTime(), data_.renewFrom, cloudMaxRenewDelaySecsParam()));
  }
}

// `advance` is saved even when not started, so a later start finds the renewal overdue.
// `refreshPrincipal` replaces a request in flight that does not ask for a new principal; otherwise
// a running request is kept.
void SCredentials::renewNow(bool advance, bool refreshPrincipal) {
  if (!isJoined()) return;
  if (advance) {
    data_.renewFrom = 0;
    saveLogged();
  }
  if (!started_) return;
  if (refreshPrincipal) {
    if (renewRequest_ && !renewRequest_->refreshPrincipal()) renewRequest_.reset();
    refreshPrincipal_ = true;
  }
  if (!renewRequest_) {
    // The timer must not fire during the request: its handler asserts that there is none.
    renewTimer_.stop();
    startRenewal();
  }
}

void SCredentials::startRenewal() {
  // The flag stays set until a refresh succeeds, so a retry after a failure asks again.
  renewRequest_ = std::make_unique<RenewRequest>(*this, refreshPrincipal_);
}

void SCredentials::handleAbsoluteTimeout(plat::AbsoluteTimer*) {
  PLAT_ASSERT(!renewRequest_.get());
  startRenewal();
}

// Not being joined is stored as no file. Write errors are logged here, but those from erasing pass
// to the caller, which is why saveLogged() exists.
void SCredentials::save() {
  if (!isJoined()) {
    store_.erase();
    return;
  }
  try {
    store_.write(*data_.toBed());
  } catch (const plat::Exception& e) {
    logSaveError(e);
  }
}

void SCredentials::saveLogged() {
  try {
    save();
  } catch (const plat::Exception& e) {
    logSaveError(e);
  }
}

void SCredentials::renewed(bool refreshed) {
  backoff_.scheduleReset();
  if (refreshed) refreshPrincipal_ = false;
  // Deletes the request that is calling, so its members are gone from here on; `refreshed` is a
  // copy.
  renewRequest_.reset();
  if (!started_) {
    quiesce();
  } else if (isJoined() && !renewTimerArmed()) {
    scheduleRenewalAt(
        nextRenewalTime(plat::getTime(), data_.renewFrom, cloudMaxRenewDelaySecsParam()));
  }
  callback_->credentialsRenewed(refreshed);
}

void SCredentials::renewFailed(const hosted::HostedException& e) {
  // The error may belong to the request about to go.
  hosted::HostedException error(e);
  renewRequest_.reset();
  bool isObsolete = std::strcmp(error.code(), kCodeCapsObsolete) == 0;
  if (isObsolete) {
    // No retry is planned in this state, and later requests fail without asking the directory. The
    // saved 0 makes the renewal overdue for whoever loads the record next.
    obsolete_ = true;
    data_.renewFrom = 0;
    saveLogged();
  } else if (std::strcmp(error.code(), kCodeDirServerDeleted) == 0) {
    renewTimer_.stop();
    refreshPrincipal_ = false;
    backoff_.reset();
    // The empty record is no longer joined, so saving erases the file and no retry follows below.
    data_ = SCredentialsData();
    saveLogged();
  } else if (std::strcmp(error.code(), kCodeDirNoPrincipal) == 0) {
    // The retry planned below then asks for a new principal.
    refreshPrincipal_ = true;
  }
  vlog.debug("Error renewing Cloud credentials: %s", error.str());
  if (!isObsolete && isJoined()) {
    // Clamped while still unsigned, so a huge value does not turn negative as an int. The ceiling
    // is at least 28800 seconds, 8 hours.
    int ceiling = std::max(int(std::min<unsigned>(capsClient->maxRetrySecs(), INT_MAX)),
                           kMinBackoffCeilingSecs);
    // Multiplied in 64 bits and capped at 2147483647 ms, about 24.8 days.
    int64_t delayMs = std::min<int64_t>(int64_t(backoff_.next(ceiling)) * 1000, INT_MAX);
    scheduleRenewalAt(plat::getTime() + delayMs * plat::kTimeUnitsPerMs);
  }
  callback_->credentialsRenewFailed(error);
}

// ---- RenewRequest ----

SCredentials::RenewRequest::RenewRequest(SCredentials& owner, bool refreshPrincipal)
    : refreshPrincipal_(refreshPrincipal),
      owner_(owner),
      ops_(*owner.capsClient, this),
      timer_(this) {
  if (owner.obsolete_) {
    // Fails by way of the timer and not here: renewFailed() drops the owner's request, which is
    // not yet assigned while this constructor runs.
    timer_.start(0);
    return;
  }
  ServerDescription description(owner.serverModeName_, owner.withUserName_, owner.displayNumber_);
  ops_.renewServer(owner.data_.serverId, owner.data_.serverSecret, description, refreshPrincipal);
}

void SCredentials::RenewRequest::registrationComplete(const SCredentialsData& r, bool) {
  SCredentialsData& d = owner_.data_;
  // Kept because the answer may leave these out, and the assignments below would replace them with
  // null.
  plat::String secret = d.serverSecret;
  plat::String password = d.principalPassword;
  plat::String teamId = d.team.id;
  d.team = r.team;
  d.serverId = r.serverId;
  d.serverName = r.serverName;
  d.serverSecret = r.serverSecret;
  d.principal = r.principal;
  d.principalPassword = r.principalPassword;
  d.renewFrom = r.renewFrom;
  d.lastRenewalTime = plat::getTime();
  if (d.serverSecret.isNull()) d.serverSecret = secret;
  if (d.principalPassword.isNull()) d.principalPassword = password;
  // The answer may leave the team's id out; the file cannot, or the join
  // would not read back at the next start.
  if (d.team.id.isNull()) d.team.id = teamId;
  owner_.saveLogged();
  // Deletes this request.
  owner_.renewed(refreshPrincipal_);
}

void SCredentials::RenewRequest::serverOpFailed(const hosted::HostedException& error) {
  // A failed attempt counts as well: the time is that of the last try, not of the last success.
  owner_.data_.lastRenewalTime = plat::getTime();
  owner_.saveLogged();
  owner_.renewFailed(error);
}

bool SCredentials::RenewRequest::handleTimeout(plat::Timer*) {
  owner_.data_.lastRenewalTime = plat::getTime();
  owner_.saveLogged();
  // Deletes this request, so nothing after it may touch a member.
  owner_.renewFailed(CapsException(kCodeCapsObsolete));
  return false;
}

}  // namespace hostedremoteaccess
