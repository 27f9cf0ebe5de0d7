/*
 * Runs each PAM conversation through a helper and reports its verdict to the failure delay. The
 * object is verifier and check in one: begin asks first whether the user is being delayed, and
 * results pass through counted, which sets how long the answer must be held.
 */
#include "app/ktvqrootcoproc/ConverseHere.h"

#include "app/ktvqrootcoproc/VouchedSession.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace coproc {

intText::InteractiveTextCheck* ConverseHere::createCheck(kqauth::SConn*, bool* ownsCheck) {
  *ownsCheck = false;
  // The check is this object itself, so the caller must not delete it.
  return this;
}

std::unique_ptr<kqauth::SSession> ConverseHere::createSession(const char* user) {
  return std::make_unique<VouchedSession>(user, "InteractiveSystemAuth");
}

int32_t ConverseHere::begin(plat::String& user, intText::ElementList& elements,
                            plat::String& condition) {
  // Copied before the helper gets user by reference and may change it: failures count under the
  // name first given.
  plat::String given = user;
  int refuseIn = delay_->refuseUncheckedMs(given.c_str());
  if (refuseIn >= 0) {
    *holdMs_ = refuseIn;
    return FAILURE;
  }
  // This process's rules, never the server's.
  helpers_.setServiceName(sysauth::pamApplicationNameParam().c_str());
  helpers_.setAccountCheck(sysauth::pamAccountCheckParam());
  int32_t result = helpers_.begin(user, elements, condition);
  if (result >= 0) givenNames_[result] = given;
  return counted(given, result);
}

int32_t ConverseHere::continueWith(int32_t handle, const intText::ResponseMap& answers,
                                   plat::String& user, intText::ElementList& elements,
                                   plat::String& condition) {
  int32_t result = helpers_.continueWith(handle, answers, user, elements, condition);
  return counted(givenNames_[handle], result);
}

void ConverseHere::end(int32_t handle) {
  givenNames_.erase(handle);
  helpers_.end(handle);
}

int32_t ConverseHere::counted(const plat::String& given, int32_t result) {
  // A result that merely continues the conversation leaves the hold time as it was.
  if (result == SUCCESS || result == FAILURE)
    *holdMs_ = delay_->answerDelayMs(given.c_str(), result == SUCCESS);
  return result;
}

}  // namespace coproc
