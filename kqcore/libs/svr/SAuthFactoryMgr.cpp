/*
 * Turns the two authentication settings into forward and reverse flows and publishes the most
 * recently built manager through a file-wide pointer.
 */
#include "kqcore/libs/svr/SAuthFactoryMgr.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/SecurityConfigWatcher.h"

namespace svr {

namespace {
SAuthFactoryMgr* singleton = nullptr;
}

SAuthFactoryMgr::SAuthFactoryMgr(bool allowNone) {
  noneFactory = allowNone ? &kqauth::SSessionAnonFactory::instance() : nullptr;
  singleton = this;
  registerSecurityConfigWatcher();
  configure(authenticationParam().c_str(), reverseAuthenticationParam().c_str());
}

SAuthFactoryMgr::~SAuthFactoryMgr() {
  // A newer manager may have taken over the pointer, and destroying the older one must not clear
  // it.
  if (singleton == this) singleton = nullptr;
}

SAuthFactoryMgr* SAuthFactoryMgr::instance() {
  return singleton;
}

void SAuthFactoryMgr::configure(const char* authentication, const char* reverseAuthentication) {
  // Both texts are parsed before either member changes, so an exception here leaves the old flows
  // in force.
  kqauth::SAuthFlows forward = parseAuthentication(authentication, false);
  kqauth::SAuthFlows reverse = parseAuthentication(reverseAuthentication, false);
  flows = std::move(forward);
  skipAuthFlows = std::move(reverse);
}

}  // namespace svr
