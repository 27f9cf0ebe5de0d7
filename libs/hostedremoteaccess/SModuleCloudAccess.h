// The cloud access module of one server core: while `AllowCloudRfb` is set
// and the join manager says the server may listen, it keeps exactly one
// HostedListener at the Rendezvous service under the server's principal,
// tags every brokered viewer "CloudAccess" and hands it to the core's
// connection acceptor. It retries failed listening with a back-off, carries
// out the service's refresh actions, recovers after a resume and restarts
// the listener when the allowed connection types change. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/io/Listener.h"
#include "kqcore/base/os/PowerMonitor.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/libs/svr/ConnNotifier.h"
#include "libs/hosted/HostedBackoff.h"
#include "libs/hosted/HostedException.h"
#include "libs/hosted/HostedRendezvousCallback.h"
#include "libs/hostedremoteaccess/JoinMgr.h"
#include "libs/hostedremoteaccess/SModuleCloudJoin.h"
#include "libs/score/SModule.h"
#include "libs/score/StatusDb.h"

namespace hosted {
class HostedRendezvousLinkFactory;
class RfbOfferCallback;
}  // namespace hosted

namespace hostedremoteaccess {

class HostedListener;
class SFeatureCloudAccess;

class SModuleCloudAccess : public score::SModule,
                           public io::IoAcceptor,
                           public svr::ConnNotifier::Callback,
                           public SModuleCloudJoin::AccessCallback,
                           public JoinMgr::Callback,
                           public hosted::HostedRendezvousCallback,
                           public hosted::HostedRendezvousRefreshCallback,
                           public plat::Timer::Callback,
                           public os::PowerMonitor::Callback,
                           public plat::ParameterChangedCallback {
 public:
  // The first listen decision runs on the next pass of the event loop.
  SModuleCloudAccess(score::SModuleMgr* core, SFeatureCloudAccess* feature);
  ~SModuleCloudAccess() override;

  void setUdpRelay(bool enable);

  // score::SModule
  void configChanged(score::SModuleMgr* core) override;
  void updateStatus(score::SModuleMgr* core) override;

  // io::IoAcceptor
  void ioAccept(io::Io* io) override;

  // svr::ConnNotifier::Callback
  void stateChanged(svr::SConn* conn, uint32_t state) override;
  void closed(svr::SConn*, uint32_t) override {}
  void permissionsChanged(svr::SConn*, const kqauth::Permissions&) override {}

  // SModuleCloudJoin::AccessCallback
  bool isCloudAccessEnabled() override;
  void cloudJoinStatusChanged() override;
  bool refreshNow() override;

  // JoinMgr::Callback
  void joinMgrCredentialsChanged(bool refreshed) override;

  // hosted::HostedRendezvousCallback
  void rendezvousFailed(hosted::HostedRendezvous* listener, const hosted::HostedException& error,
                        int maxBackoffSecs) override;
  void rendezvousStateChanged(hosted::HostedRendezvous* listener, int state) override;
  void rendezvousPolled() override;

  // hosted::HostedRendezvousRefreshCallback
  void refreshRequested(const plat::MBuf<unsigned char>& applicationData) override;
  void getRefreshOfferData(plat::MBuf<unsigned char>& out) override;

  bool handleTimeout(plat::Timer* timer) override;
  void systemResumed() override;
  void parameterChanged(plat::ConfigParameter* parameter, int priority) override;

  // For tests: the brokered connections are made by `links` (not owned).
  void setLinkFactory(hosted::HostedRendezvousLinkFactory* links) noexcept { links_ = links; }
  HostedListener* listener() const noexcept { return listener_.get(); }
  const plat::Timer& retryTimer() const noexcept { return retryTimer_; }
  const plat::String& displayName() const noexcept { return displayName_; }
  int rendezvousState() const noexcept { return rendezvousState_; }
  const hosted::HostedException* lastError() const noexcept { return lastError_.get(); }

 private:
  void decide();
  void startListening();
  void stopListening();
  void checkConnTypes();
  // The longest retry delay, in seconds.
  int retryCeiling() const;
  void armRetry(int secs);
  void endConnection(const plat::String& viewer, const plat::String& server);

  score::SModuleMgr* core_;
  SFeatureCloudAccess* feature_;
  JoinMgr& joinMgr_;
  SModuleCloudJoin* cloudJoinModule_;
  hosted::RfbOfferCallback& offerCallback_;
  bool udpRelay_;
  std::unique_ptr<HostedListener> listener_;
  // A listener that failed inside its own callbacks goes on the next pass:
  // the service lookup that reported still runs on it.
  std::unique_ptr<HostedListener> failed_;
  plat::Timer reapTimer_;
  plat::String displayName_;
  plat::String principal_;
  std::unique_ptr<hosted::HostedException> lastError_;
  int rendezvousState_ = 0;
  hosted::HostedBackoff backoff_;
  plat::Timer retryTimer_;
  score::StatusDb::Owner infoOwner_;
  score::StatusDb::Owner eventOwner_;
  os::PowerMonitor::Callback* resumeSlot_ = nullptr;
  hosted::HostedRendezvousLinkFactory* links_ = nullptr;
};

}  // namespace hostedremoteaccess
