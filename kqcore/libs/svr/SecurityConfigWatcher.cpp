/*
 * Pushes the current security settings into the security type, cipher and authentication managers,
 * at once on request and again on later changes. One shared watcher object is attached to all five
 * settings, and the same reconfigure function also listens for authentication back-ends coming and
 * going. Both roads end in reconfigureSecurityManagers, which reads the settings afresh and so
 * needs no record of what changed.
 */
#include "kqcore/libs/svr/SecurityConfigWatcher.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/SAuthFactoryMgr.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/SCipherFactoryMgr.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "kqcore/libs/svr/SSecTypeFactoryMgr.h"

namespace svr {

namespace {

class ConfigWatcher : public plat::ParameterChangedCallback {
 public:
  // Both arguments are ignored: one setting can feed several managers, so a change to any of them
  // redoes the whole set.
  void parameterChanged(plat::ConfigParameter*, int) override { reconfigureSecurityManagers(); }
};

}  // namespace

void reconfigureSecurityManagers() {
  // Read once and used for two managers below, so the offered security types and the
  // authentication factories are configured from the same values.
  const char* auth = authenticationParam().c_str();
  const char* reverseAuth = reverseAuthenticationParam().c_str();
  // A manager that does not exist is skipped, so a change is harmless in a process that has
  // created only some of them, or none.
  if (SSecTypeFactoryMgr* m = SSecTypeFactoryMgr::instance())
    m->configure(encryptionParam().c_str(), auth, reverseAuth, securityTypesParam().c_str(),
                 reverseSecurityTypesParam().c_str());
  // The encryption setting also went to the security type manager above; the two must be given the
  // same level.
  if (SCipherFactoryMgr* m = SCipherFactoryMgr::instance()) m->configure(encryptionParam().c_str());
  if (SAuthFactoryMgr* m = SAuthFactoryMgr::instance()) m->configure(auth, reverseAuth);
}

void registerSecurityConfigWatcher() {
  static bool done = false;
  if (done) return;
  done = true;
  // Allocated and not deleted, because the parameters are handed this pointer and may call it
  // until the process ends.
  static ConfigWatcher* watcher = new ConfigWatcher;
  // A setting that reconfigureSecurityManagers reads has to be in this list too, or changing it at
  // run time would not reach the managers.
  for (plat::StringParameter* p :
       {&securityTypesParam(), &reverseSecurityTypesParam(), &encryptionParam(),
        &authenticationParam(), &reverseAuthenticationParam()})
    p->addCallback(watcher);
  // Back-ends can appear or vanish with no setting changing, so they need a trigger of their own.
  addAuthMethodAvailabilityListener(reconfigureSecurityManagers);
}

}  // namespace svr
