#include "kqcore/libs/svr/TvqAuthUtil.h"

#include <strings.h>

#include "kqcore/base/crypto/PasswordHash.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/PasswordMessages.h"
#include "kqcore/libs/svr/UserPasswdVerifierTvqAuth.h"

namespace svr {

namespace {

plat::LogSrc vlog("TvqAuthUtil");
[[maybe_unused]] const int tvqAuthUtilRegistered = registerPasswordMessages();

// Secret: never shown in log lines, the dump or the help. Made once and
// kept, as the settings must outlive every user.
plat::BinaryParameter& secretParam(const char* name, const char* key) {
  return *new plat::BinaryParameter(name, plat::LocDesc(key), 0, nullptr, false, nullptr, "secret");
}

const char* nameForLog(const char* user) {
  return user && *user ? user : "default";
}

void logReadError(const plat::Exception& e, const char* user) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  vlog.debug("Error getting password for %s user: %s", nameForLog(user), text);
}

// Equal texts, compared through their digests so that neither the bytes nor
// the lengths change the time taken.
bool sameText(const char* a, const char* b) {
  // Both digests are SHA-256 and so 32 bytes long whatever the input, which is why the length of
  // da serves for db too.
  plat::MBuf<unsigned char> da(0, true), db(0, true);
  crypto::shaDigest(256, int(strlen(a)), a, da, false);
  crypto::shaDigest(256, int(strlen(b)), b, db, false);
  return plat::constantTimeEqual(da.data(), db.data(), size_t(da.length()));
}

// The first row must stay first: tvqAuthUserEntry returns it for an empty login. The rows hold
// functions, not settings, so the table does not need the settings to exist yet.
const TvqAuthUser kUsers[] = {
    {"user", "Standard", "d", &passwordParam},
    {"admin", "Admin", "f", &adminPasswordParam},
    {"viewonly", "ViewOnly", "v", &viewOnlyPasswordParam},
    {"inputonly", "InputOnly", "i", &inputOnlyPasswordParam},
};

}  // namespace

plat::BinaryParameter& passwordParam() {
  static plat::BinaryParameter& p = secretParam("Password", "svr_param_tvqauth_pwd");
  return p;
}
plat::BinaryParameter& adminPasswordParam() {
  static plat::BinaryParameter& p = secretParam("AdminPassword", "svr_param_tvqauth_pwd_admin");
  return p;
}
plat::BinaryParameter& viewOnlyPasswordParam() {
  static plat::BinaryParameter& p =
      secretParam("ViewOnlyPassword", "svr_param_tvqauth_pwd_viewonly");
  return p;
}
plat::BinaryParameter& inputOnlyPasswordParam() {
  static plat::BinaryParameter& p =
      secretParam("InputOnlyPassword", "svr_param_tvqauth_pwd_inputonly");
  return p;
}
plat::BinaryParameter& guestPasswordParam() {
  static plat::BinaryParameter& p = secretParam("GuestPassword", "svr_param_guestauth_pwd");
  return p;
}
plat::StringParameter& guestPermissionsParam() {
  static plat::StringParameter p("GuestPermissions", plat::LocDesc("svr_param_guestauth_perms"),
                                 "");
  static plat::ParameterAlias alias("GuestAccess", &p);
  return p;
}
plat::StringParameter& guestUserNameParam() {
  static plat::StringParameter p("GuestUserName", "User name for guest access", "guest", true);
  return p;
}

namespace {
// The settings exist from start-up, so that configuration files can set them.
[[maybe_unused]] const bool paramsDeclared = [] {
  // Each setting is made on the first call of its function, so it does no harm if another unit
  // asked for one earlier.
  passwordParam();
  adminPasswordParam();
  viewOnlyPasswordParam();
  inputOnlyPasswordParam();
  guestPasswordParam();
  guestPermissionsParam();
  guestUserNameParam();
  return true;
}();
}  // namespace

bool tvqAuthCheckPassword(const char* password, int storedLen, const unsigned char* stored,
                          const char* user) {
  if (crypto::isP2aHash(storedLen, stored))
    return crypto::checkP2aHash(password ? password : "", storedLen, stored);
  try {
    plat::SecureString text = plat::deobfuscatePassword(stored, storedLen);
    // An empty decoded text counts as no password: it falls through to the error and false, so an
    // empty entry cannot match an empty setting. A decoding exception takes the same path and logs
    // twice, once at debug level and once as an error.
    if (!text.empty()) return sameText(password ? password : "", text.c_str());
  } catch (plat::Exception& e) {
    logReadError(e, user);
  }
  vlog.error("No password configured for %s user", nameForLog(user));
  return false;
}

bool tvqAuthPasswordIsSet(int storedLen, const unsigned char* stored) {
  if (crypto::isP2aHash(storedLen, stored)) return true;
  try {
    return !plat::deobfuscatePassword(stored, storedLen).empty();
  } catch (plat::Exception&) {
    return false;
  }
}

plat::MBuf<unsigned char> storedPassword(const plat::BinaryParameter& param) {
  plat::MBuf<unsigned char> v;
  param.getBinary(v);
  v.setWipe(true);
  return v;
}

bool tvqAuthPasswordIsSet(const plat::BinaryParameter& param) {
  plat::MBuf<unsigned char> v = storedPassword(param);
  return tvqAuthPasswordIsSet(v.length(), v.data());
}

bool tvqAuthPasswordConfigured() {
  // Looks at the standard password only; a server with just AdminPassword set gives false.
  return tvqAuthPasswordIsSet(passwordParam());
}

plat::SecureString tvqAuthPasswordText(int storedLen, const unsigned char* stored, const char* user,
                                       bool log) {
  try {
    // A hash cannot be turned back into the password, so it takes the same exit as a failed
    // decode: thrown here, caught below, logged if asked.
    if (crypto::isP2aHash(storedLen, stored))
      throw plat::Exception("TvqAuth sectype not supported with salted hash");
    plat::SecureString text = plat::deobfuscatePassword(stored, storedLen);
    // An empty password becomes a non-null empty string, which keeps it apart from the default
    // string returned on failure.
    if (text.isNull()) text.assign("");
    return text;
  } catch (plat::Exception& e) {
    if (log) logReadError(e, user);
    return plat::SecureString();
  }
}

plat::MBuf<unsigned char> tvqAuthMakeStoredPassword(const char* password, bool classic) {
  plat::MBuf<unsigned char> out(0, true);
  if (classic)
    plat::obfuscatePassword(out, password);
  else
    out = crypto::makeP2aHash(password, 0);
  out.setWipe(true);
  return out;
}

plat::String convertStoredPassword(const char* password, bool classic) {
  plat::MBuf<unsigned char> v = tvqAuthMakeStoredPassword(password, classic);
  return plat::binToHex(v.length(), v.data());
}

// An empty or null login gets the standard row whatever the verifier. Other names need a TvqAuth
// verifier in multi-user mode; otherwise the result is null. The match ignores case: "ADMIN" finds
// the admin row, while "root" finds none. The result points into the static table, so the caller
// must not free it.
const TvqAuthUser* tvqAuthUserEntry(kqauth::UserPasswdVerifier* verifier, const char* login) {
  if (!login || !*login) return &kUsers[0];
  auto* tvq = dynamic_cast<UserPasswdVerifierTvqAuth*>(verifier);
  if (!tvq || !tvq->isMultiUser()) return nullptr;
  for (const TvqAuthUser& u : kUsers)
    if (strcasecmp(u.login, login) == 0) return &u;
  return nullptr;
}

kqauth::Permissions getGuestPermissions() {
  // Parsed anew on each call, so a changed setting counts from the next call.
  plat::String text = guestPermissionsParam().getValue();
  return kqauth::Permissions(text.c_str());
}

}  // namespace svr
