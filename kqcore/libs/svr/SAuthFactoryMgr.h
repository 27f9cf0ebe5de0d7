// The authentication flows that protocols 5.0 and 6.0 run after the cipher
// suite, as `Authentication` and `ReverseAuthentication` configure them.
#pragma once

#include "kqcore/libs/kqauth/SAuthFactory.h"

namespace svr {

class SAuthFactoryMgr : public kqauth::SAuthFactoryMgr {
 public:
  // With allowNone the empty flow gets the anonymous session.
  explicit SAuthFactoryMgr(bool allowNone);
  ~SAuthFactoryMgr() override;

  // Null when none exists.
  static SAuthFactoryMgr* instance();

  // Back-ends that are not available drop their flows.
  void configure(const char* authentication, const char* reverseAuthentication);
};

}  // namespace svr
