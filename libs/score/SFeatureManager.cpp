/*
 * Owns the security factory managers, deletes the remaining features at its end, and passes the
 * coming and going of cores on to them. The constructor sets the single instance that instance()
 * returns and the destructor clears it. addCore is the one place where cores_ changes, and through
 * coreChanged it makes each server feature create or drop its module for that core.
 */
#include "libs/score/SFeatureManager.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthProto.h"
#include "kqcore/libs/rfbsec/SCipherFactory.h"
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"
#include "kqcore/libs/svr/SAuthFactoryMgr.h"
#include "kqcore/libs/svr/SCipherFactoryMgr.h"
#include "kqcore/libs/svr/SSecTypeFactoryMgr.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ScoreTranslations.h"

namespace score {

namespace {
SFeatureManager* singleton = nullptr;
}

SFeatureManager::SFeatureManager()
    // The svr managers: the lists follow the security settings.
    : secTypeMgr_(std::make_unique<svr::SSecTypeFactoryMgr>()),
      cipherMgr_(std::make_unique<svr::SCipherFactoryMgr>()),
      authMgr_(std::make_unique<svr::SAuthFactoryMgr>(true)),
      authProto_(std::make_unique<kqauth::SAuthProtoFactoryImpl>(authMgr_.get())) {
  PLAT_ASSERT(!singleton);
  singleton = this;
  registerTranslations();
}

// A deleted feature takes itself off the list, which is what ends the loop. instance() still
// answers while the features go.
SFeatureManager::~SFeatureManager() {
  while (!features().empty()) delete features().front();
  singleton = nullptr;
  // Was built on authMgr_, so it goes first.
  authProto_.reset();
  authMgr_.reset();
  cipherMgr_.reset();
  secTypeMgr_.reset();
}

rfb::SCipherFactoryMgr* SFeatureManager::getCipherMgr() const noexcept {
  return cipherMgr_.get();
}

SFeatureManager* SFeatureManager::instance() {
  return singleton;
}

void SFeatureManager::addCore(SModuleMgr* core, bool add) {
  // On the list before the features hear of it, so a feature enabled from inside a module's
  // constructor reaches this core as well.
  if (add) cores_.push_back(core);
  std::vector<SFeature*> serverFeatures;
  // A copy: a module's constructor may add features or cores.
  auto all = features();
  for (feature::Feature* f : all) {
    auto* sf = dynamic_cast<SFeature*>(f);
    if (!sf) continue;
    if (add) sf->coreChanged(core, true);
    serverFeatures.push_back(sf);
  }
  if (add) {
    // Runs after the features have made their modules, so the new ones take part in this first
    // round of configuration.
    core->configChanged();
    return;
  }
  // Off the list before the modules go, so a feature enabled meanwhile makes no new module for a
  // core that is leaving.
  std::erase(cores_, core);
  core->closeUiIpc();
  for (SFeature* sf : serverFeatures) sf->coreChanged(core, false);
}

// One security type is enough. Failing that, both a secure transport and at least one
// authentication flow are needed; either alone gives false.
bool SFeatureManager::hasSecurity() const {
  std::vector<int> types;
  secTypeMgr_->getSecTypes(types, nullptr, io::IoFlag());
  if (!types.empty()) return true;
  // Cipher suites for a secure transport, with an authentication flow.
  if (!rfbsec::cipherFactoriesOfferSecureTransport(cipherMgr_.get())) return false;
  kqauth::SAuthFlows flows;
  authMgr_->getFlows(flows, io::IoFlag());
  return !flows.empty();
}

}  // namespace score
