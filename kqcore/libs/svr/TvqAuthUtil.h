// The stored forms of the built-in passwords and their settings. A stored
// value is empty (no password), a salted hash (checkable, never turned
// back into text), or the obfuscated form that the classic challenge-
// response type needs as text. Decoded texts are wiped right after use and
// every comparison takes the same time whatever the bytes.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/kqauth/Permissions.h"

namespace plat {
class BinaryParameter;
class StringParameter;
}  // namespace plat

namespace kqauth {
class UserPasswdVerifier;
}

namespace svr {

plat::BinaryParameter& passwordParam();
plat::BinaryParameter& adminPasswordParam();
plat::BinaryParameter& viewOnlyPasswordParam();
plat::BinaryParameter& inputOnlyPasswordParam();
plat::BinaryParameter& guestPasswordParam();
plat::StringParameter& guestPermissionsParam();
plat::StringParameter& guestUserNameParam();

// `user` only names the account in log lines (null or empty: "default").
bool tvqAuthCheckPassword(const char* password, int storedLen, const unsigned char* stored,
                          const char* user);
bool tvqAuthPasswordIsSet(int storedLen, const unsigned char* stored);
bool tvqAuthPasswordIsSet(const plat::BinaryParameter& param);
// A copy of a password parameter's stored value, flagged for wiping.
plat::MBuf<unsigned char> storedPassword(const plat::BinaryParameter& param);
bool tvqAuthPasswordConfigured();
// Null for a salted hash ("TvqAuth sectype not supported with salted hash")
// or a value that cannot be read; logged only with `log`.
plat::SecureString tvqAuthPasswordText(int storedLen, const unsigned char* stored, const char* user,
                                       bool log);
// The stored value of a new password: the obfuscated form with `classic`
// (the challenge-response type needs the text back), else a salted hash.
plat::MBuf<unsigned char> tvqAuthMakeStoredPassword(const char* password, bool classic);
// Lower-case hexadecimal of tvqAuthMakeStoredPassword.
plat::String convertStoredPassword(const char* password, bool classic);

struct TvqAuthUser {
  const char* login;
  const char* role;
  const char* permissions;
  plat::BinaryParameter& (*param)();
};
// The account `verify` of the verifier would choose for a login name, or null.
const TvqAuthUser* tvqAuthUserEntry(kqauth::UserPasswdVerifier* verifier, const char* login);

kqauth::Permissions getGuestPermissions();

}  // namespace svr
