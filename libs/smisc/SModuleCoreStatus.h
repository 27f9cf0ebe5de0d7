// The feature "CoreStatus": at every status refresh it tells the user
// interface how to present the server ("updateUi") and refreshes the
// diagnostics under "Dgn" in the core's "Info" database; it also carries out
// the user's request to resolve a status event ("resolveEvent").
#pragma once

#include <cstdint>

#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/score/StatusDb.h"

namespace smisc {

class SFeatureCoreStatus : public score::SFeature {
 public:
  explicit SFeatureCoreStatus(score::SFeatureManager* manager)
      : score::SFeature("CoreStatus", manager) {}
  score::SModule* createModule(score::SModuleMgr* core) override;
};

// The notification flags of "updateUi": `ConnNotifyAlways` as bit 0, then
// the styles named in `ConnNotifyStyle` (commas and spaces between words).
uint32_t connNotifyFlags(bool always, const char* styles);
// 0 shown, 1 shown while viewers are connected, 2 hidden.
uint8_t trayIconState(int disableTrayIcon, int authenticatedClients, bool virtualMode);

class SModuleCoreStatus : public score::SModule, private io::MsgIpc::Reader {
 public:
  explicit SModuleCoreStatus(score::SModuleMgr* core);
  ~SModuleCoreStatus() override;

  void updateStatus(score::SModuleMgr*) override;

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  score::SModuleMgr* core_;
  score::StatusDb::Owner events_;
  score::StatusDb::Owner info_;
};

}  // namespace smisc
