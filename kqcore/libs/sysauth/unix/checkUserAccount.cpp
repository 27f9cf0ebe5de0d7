/*
 * Turns the account checker's yes or no into a plain return or an AuthDenied exception; a missing
 * checker or back-end counts as yes.
 */
#include "kqcore/libs/sysauth/unix/checkUserAccount.h"

#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/sysauth/SysauthMessages.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace sysauth {

void checkUserAccount(const char* user) {
  bool ok;
  try {
    UserPasswdCheck* checker = getUserAccountChecker();
    if (!checker) return;
    // The check may replace the name, so it gets a local copy and any replacement is dropped.
    plat::String name(user);
    // Exceptions other than NotAvailable go on to the caller rather than pass the account.
    ok = checker->check(name, "");
  } catch (const UserPasswdCheck::NotAvailable&) {
    // Without PAM there are no account rules to apply.
    return;
  }
  if (!ok) throw kqauth::AuthDenied(sysauthText("sysauth_auth_account_error_general"));
}

}  // namespace sysauth
