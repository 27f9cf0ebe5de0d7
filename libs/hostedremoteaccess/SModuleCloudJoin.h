// The cloud join feature's module in one server core: the membership in the
// "Info" tree ("Dgn/Cloud"), the event "CloudJoin" for renewal problems, the
// user interface told whether a manual refresh makes sense
// ("cloudRefreshAllowed") and its refresh request ("refreshCloudStatus")
// answered. The cloud access module attaches itself, so that one network
// problem is reported once.
#pragma once

#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/SModule.h"
#include "libs/score/StatusDb.h"

namespace score {
class SModuleMgr;
}

namespace hostedremoteaccess {

class JoinMgr;
class SFeatureCloudJoin;

class SModuleCloudJoin : public score::SModule, private io::MsgIpc::Reader {
 public:
  // The cloud access module of the same core.
  class AccessCallback {
   public:
    // When true the cloud access module reports network problems itself.
    virtual bool isCloudAccessEnabled() = 0;
    virtual void cloudJoinStatusChanged() = 0;
    // Restarts its pending status check at once; false when none is pending.
    virtual bool refreshNow() = 0;
    virtual ~AccessCallback() = default;
  };

  SModuleCloudJoin(score::SModuleMgr* core, SFeatureCloudJoin* feature);
  ~SModuleCloudJoin() override;

  // Null detaches.
  void setAccessCallback(AccessCallback* callback) noexcept { accessCallback_ = callback; }

  void updateStatus(score::SModuleMgr* core) override;
  void reload() override;
  // The join manager's state changed: the status is rebuilt and the cloud
  // access module told, reaching the user interface as one update.
  void statusChanged();

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;
  void sendRefreshAllowed(bool joined);

  score::SModuleMgr* core_;
  SFeatureCloudJoin* feature_;
  JoinMgr& joinMgr_;
  AccessCallback* accessCallback_ = nullptr;
  score::StatusDb::Owner infoOwner_;
  score::StatusDb::Owner eventOwner_;
};

}  // namespace hostedremoteaccess
