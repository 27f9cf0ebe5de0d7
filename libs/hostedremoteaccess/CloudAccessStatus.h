// What the cloud access module tells the user interface: "cloudStatus" on
// the channel "Ui", the events "PasswordEmpty" and "NoPskSecTypes", the
// diagnostic line "Dgn/Cloud/Connection" and the connection dialog's cloud
// nodes. Everything goes through the module's own owners, so it leaves with
// the module. Main thread only.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/String.h"
#include "libs/score/StatusDb.h"

namespace io {
class MsgIpc;
}
namespace score {
class SFeatureManager;
}

namespace hostedremoteaccess {

class JoinMgr;
class SModuleCloudAccess;
struct SCredentialsData;

// Everything one publication reads, taken at that moment.
struct CloudAccessState {
  // The credentials record; null while the join manager has none.
  const SCredentialsData* credentials = nullptr;
  // The last failure was a duplicate principal.
  bool inConflict = false;
  bool allowCloudRfb = false;
  // The highest-priority `Authentication` holds a "None" flow.
  bool authAllowsNone = false;
  // The feature manager has any security configured.
  bool hasSecurity = false;
  // Some cipher suite is offered on a transport flagged just "requiresPsk".
  bool pskSuitesOffered = false;
  bool listening = false;
  int rendezvousState = 0;
  bool retryArmed = false;
  // What the retry timer was last started with.
  int retryDelayMs = 0;
  plat::String displayName;

  bool joined() const;
};

// The module's state now; `features` may be null.
CloudAccessState cloudAccessStateOf(const SModuleCloudAccess& module, const JoinMgr& joinMgr,
                                    score::SFeatureManager* features);

// "Connection: ..." for the diagnostic tree; empty while not joined.
plat::String cloudConnectionLine(const CloudAccessState& state);

class CloudAccessStatus {
 public:
  CloudAccessStatus(score::StatusDb::Owner& info, score::StatusDb::Owner& events)
      : info_(info), events_(events) {}

  // Texts are translated in the calling thread's locale. A node whose
  // parent is not there yet is left out until the next run.
  void publish(const CloudAccessState& state, io::MsgIpc* ui);

 private:
  void sendCloudStatus(const CloudAccessState& state, io::MsgIpc* ui);
  void publishEvents(const CloudAccessState& state);
  void publishDialog(const CloudAccessState& state);
  // A null node when the parent is missing.
  score::StatusDb::Added addNode(const char* path, uint32_t order, bool replace);

  score::StatusDb::Owner& info_;
  score::StatusDb::Owner& events_;
};

}  // namespace hostedremoteaccess
