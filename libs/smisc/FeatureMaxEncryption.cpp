/*
 * Passes the feature's enabled state on to the managers of security types and cipher suites as
 * their permission for keys above 128 bits.
 */
#include "libs/smisc/FeatureMaxEncryption.h"

#include "kqcore/libs/svr/SCipherFactoryMgr.h"
#include "kqcore/libs/svr/SSecTypeFactoryMgr.h"
#include "libs/score/SFeatureManager.h"

namespace smisc {

FeatureMaxEncryption::FeatureMaxEncryption(score::SFeatureManager* manager)
    : score::SFeature("MaxEncryption", manager) {}

void FeatureMaxEncryption::onEnabledChanged() {
  // A manager of another class fails the cast and is skipped.
  if (auto* types = dynamic_cast<svr::SSecTypeFactoryMgr*>(getServerManager()->getSecTypeMgr()))
    types->setAllowAbove128(isEnabled());
  if (auto* suites = dynamic_cast<svr::SCipherFactoryMgr*>(getServerManager()->getCipherMgr()))
    suites->setAllowAbove128(isEnabled());
  score::SFeature::onEnabledChanged();
}

}  // namespace smisc
