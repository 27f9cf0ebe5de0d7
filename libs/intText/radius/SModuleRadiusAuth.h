// The RADIUS module of one server core: at each status update, while a flow
// for a connection without transport flags names the back end "Radius", it
// publishes the error event "RadiusErr" listing what is wrong with the
// RADIUS settings (RadiusConfig.h), and withdraws it once they are usable.
#pragma once

#include "libs/score/SModule.h"
#include "libs/score/StatusDb.h"

namespace kqauth {
class SAuthFactoryMgr;
}

namespace intText {

class SModuleRadiusAuth : public score::SModule {
 public:
  SModuleRadiusAuth(score::SModuleMgr* core, kqauth::SAuthFactoryMgr* authMgr);
  // The owner takes the module's events along.
  ~SModuleRadiusAuth() override = default;

  void updateStatus(score::SModuleMgr* core) override;

 private:
  score::SModuleMgr* core_;
  score::StatusDb::Owner events_;
  kqauth::SAuthFactoryMgr* authMgr_;
};

}  // namespace intText
