// The password back-end of the classic challenge-response security type:
// the `Password` setting, which that scheme needs as text.
#pragma once

#include "kqcore/libs/rfbsec/SSecTypeTvqAuth.h"

namespace svr {

class SSecTypeTvqAuthBackend : public rfbsec::SSecTypeTvqAuth::Backend {
 public:
  static SSecTypeTvqAuthBackend& instance();

  // Null without a password, for a value that cannot be read back, and for
  // a salted hash.
  plat::SecureString getPassword(bool logProblems) override;
  // No user name, the method "TvqAuth", the permissions "d".
  std::unique_ptr<kqauth::SSession> createSession() override;
};

}  // namespace svr
