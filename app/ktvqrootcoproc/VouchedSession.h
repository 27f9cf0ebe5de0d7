// The session a relayed security phase hands back: it vouches for the
// account only. What the viewer may do is the server's business, decided
// from its own principal list.
#pragma once

#include "kqcore/libs/kqauth/SSession.h"

namespace coproc {

class VouchedSession : public kqauth::SSession {
 public:
  VouchedSession(const char* user, const char* backend) {
    this->user = plat::String(user);
    backends.emplace_back(backend);
  }
  bool isAuthorised() const override { return true; }
};

}  // namespace coproc
