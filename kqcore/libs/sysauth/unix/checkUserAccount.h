// The account rules for a user whom another scheme has already identified.
#pragma once

namespace sysauth {

// Returns when the account may log on (or no rules can be applied); throws
// kqauth::AuthDenied otherwise.
void checkUserAccount(const char* user);

}  // namespace sysauth
