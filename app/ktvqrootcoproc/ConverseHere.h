// "InteractiveSystemAuth" in a relayed 5.0 phase: the whole PAM
// conversation here and now, each in a `ktvqpamhelper -mode=Itc` of its
// own under this process's PAM service. A user whose failures are being
// delayed is refused without a conversation, and every verdict counts.
#pragma once

#include <map>

#include "app/ktvqrootcoproc/FailureDelay.h"
#include "libs/intText/svr/unix/InteractiveTextVerifierItc.h"
#include "libs/intText/svr/unix/ItcPamViaHelper.h"

namespace coproc {

class ConverseHere : public intText::InteractiveTextVerifierItc,
                     private intText::InteractiveTextCheck {
 public:
  // `holdMs` (not owned) gets how long the phase's answer after the last
  // verdict must wait (-1: not).
  ConverseHere(FailureDelay* delay, int* holdMs) : delay_(delay), holdMs_(holdMs) {}

 private:
  intText::InteractiveTextCheck* createCheck(kqauth::SConn*, bool* ownsCheck) override;
  std::unique_ptr<kqauth::SSession> createSession(const char* user) override;

  int32_t begin(plat::String& user, intText::ElementList& elements,
                plat::String& condition) override;
  int32_t continueWith(int32_t handle, const intText::ResponseMap& answers, plat::String& user,
                       intText::ElementList& elements, plat::String& condition) override;
  void end(int32_t handle) override;
  // Counts a verdict for the name the viewer gave.
  int32_t counted(const plat::String& given, int32_t result);

  FailureDelay* delay_;
  int* holdMs_;
  intText::ItcPamViaHelper helpers_;
  std::map<int32_t, plat::String> givenNames_;
};

}  // namespace coproc
