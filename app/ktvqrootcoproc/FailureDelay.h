// Failed password checks per user name, paced as io::Blacklist paces a
// viewer's host: after `BlacklistThreshold` failures each further failure
// starts a delay of `BlacklistTimeout` seconds, growing with every one as
// the blacklist's blocks grow. While a user's delay runs, a check of that
// user is refused without asking PAM, when the delay ends; the failure that
// started it is answered then too. A check that passes clears the user's
// record. The settings are this process's own. The record is bounded: past
// kMaxUsers names, those below the threshold are forgotten first.
#pragma once

#include <map>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/libs/sysauth/unix/PamHelper.h"

namespace coproc {

class FailureDelay : public sysauth::PamRequestAnswerer::PacingCallback {
 public:
  using Clock = plat::Time (*)();
  static constexpr size_t kMaxUsers = 4096;
  FailureDelay();

  int refuseUncheckedMs(const char* user) override;
  int answerDelayMs(const char* user, bool passed) override;

  void setClock(Clock clock) noexcept { clock_ = clock; }

 private:
  struct Entry {
    int failures = 0;
    plat::Time timeout = 0;
    plat::Time until = 0;
  };

  std::map<plat::String, Entry, plat::StringLess> entries_;
  Clock clock_;
};

}  // namespace coproc
