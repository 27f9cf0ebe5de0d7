// The joined server's credentials in memory: loaded from and saved to the
// credentials file, and renewed with the directory from the time it names,
// at a moment drawn around it, retried with back-off after failures. It is
// also the capability requests' credentials provider (the server's cloud
// identifier and secret). Main thread only.
#pragma once

#include <memory>

#include "kqcore/base/plat/AbsoluteTimer.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/HostedBackoff.h"
#include "libs/hostedremoteaccess/CapsRequest.h"
#include "libs/hostedremoteaccess/SCredentialsData.h"
#include "libs/hostedremoteaccess/ServerOperations.h"

namespace hostedremoteaccess {

class CapsClient;
class CredentialsStore;

// `_CloudMaxRenewDelaySecs`: the longest delay from now to the next renewal.
plat::IntParameter& cloudMaxRenewDelaySecsParam();

class SCredentialsCallback {
 public:
  virtual void credentialsRenewed(bool refreshed) = 0;
  virtual void credentialsRenewFailed(const hosted::HostedException& error) = 0;
  virtual ~SCredentialsCallback() = default;
};

class SCredentials : public CapsCredProvider, private plat::AbsoluteTimer::Callback {
 public:
  // Loads the file. `serverModeName` and `withUserName` go into the
  // description of every renewal (withUserName outside service mode).
  SCredentials(CapsClient& caps, SCredentialsCallback* callback, const char* updateId,
               CredentialsStore& store, const char* serverModeName, bool withUserName);
  ~SCredentials() override;
  SCredentials(const SCredentials&) = delete;
  SCredentials& operator=(const SCredentials&) = delete;

  // Reads the file again; true when the identity or the joined state changed.
  bool load();
  void setStarted(bool on);
  // `advance` makes the renewal due at once (and saves that); a renewal
  // runs now unless one is running, one without `refreshPrincipal` being
  // replaced when a new principal is asked for.
  void renewNow(bool advance, bool refreshPrincipal);
  // Writes the record while joined, else erases the file (whose errors
  // throw).
  void save();

  bool isJoined() const noexcept { return data_.isJoined(); }
  const SCredentialsData& data() const noexcept { return data_; }
  void setDisplayNumber(int n) noexcept { displayNumber_ = n; }
  bool obsolete() const noexcept { return obsolete_; }
  bool renewing() const noexcept { return renewRequest_ != nullptr; }
  // The wall-clock deadline of the next renewal, 0 when none is scheduled.
  plat::Time nextRenewal() const;

  // The renewal time chosen now for a record due from `renewFrom`.
  static plat::Time nextRenewalTime(plat::Time now, plat::Time renewFrom, int maxDelaySecs);

  // CapsCredProvider
  bool getBearerToken(plat::String&) override { return false; }
  bool getBasicCredentials(plat::String& user, plat::String& password) override;

 private:
  class RenewRequest : public ServerOpsCallback, private plat::Timer::Callback {
   public:
    RenewRequest(SCredentials& owner, bool refreshPrincipal);
    bool refreshPrincipal() const noexcept { return refreshPrincipal_; }

   private:
    void registrationComplete(const SCredentialsData& record, bool) override;
    void serverRead(plat::SharedPtr<DirServerEntry>) override {}
    void serverUnregistered() override {}
    void serverOpFailed(const hosted::HostedException& error) override;
    void serverOpRetrying(int) override {}
    bool handleTimeout(plat::Timer*) override;

    bool refreshPrincipal_;
    SCredentials& owner_;
    ServerOperations ops_;
    plat::Timer timer_;
  };

  void handleAbsoluteTimeout(plat::AbsoluteTimer*) override;
  bool renewTimerArmed() const { return renewTimer_.stepTimer().isArmed(); }
  void scheduleRenewalAt(plat::Time t);
  void startRenewal();
  // Drops any renewal and its schedule.
  void quiesce();
  // save() for the callbacks, which must not throw: errors are logged.
  void saveLogged();
  void renewed(bool refreshed);
  void renewFailed(const hosted::HostedException& error);

  SCredentialsCallback* callback_;
  int displayNumber_ = -1;
  CredentialsStore& store_;
  plat::String serverModeName_;
  bool withUserName_;
  bool started_ = false;
  bool refreshPrincipal_ = false;
  bool obsolete_ = false;
  plat::AbsoluteTimer renewTimer_;
  std::unique_ptr<RenewRequest> renewRequest_;
  hosted::HostedBackoff backoff_;
  SCredentialsData data_;
};

}  // namespace hostedremoteaccess
