/*
 * Collects the authorised keys of a system account and makes its session. getKeysForUser resolves
 * the name, then fills one cache entry per uid with directory keys first and file keys after them.
 * The base class takes the first match, so a key found in both places follows its directory entry,
 * including a revocation check. The two sources fail independently, while an unknown account
 * throws before either is asked.
 */
#include "libs/pubKey/PubkeyVerifierUnix.h"

#include <memory>
#include <string>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/sysauth/NameLookup.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "kqcore/libs/sysauth/unix/checkUserAccount.h"
#include "libs/pubKey/PubKeyMessages.h"
#include "libs/pubKey/PubkeysLdapService.h"

namespace pubKey {

namespace {

plat::LogSrc unixLog("PubkeyVerifier");

// These two lines run as this unit is initialised, so the messages and the parameter are
// registered without a call from elsewhere.
[[maybe_unused]] const int unixRegistered = (registerPubKeyMessages(), 0);
[[maybe_unused]] plat::BoolParameter& unixDeclared = enablePublicKeyFilesParam();

struct Account {
  std::string name;
  uid_t uid = 0;
  std::string home;
};

// The account a name resolves to, by the lookup `BasicNameSearch` selects.
Account resolveAccount(const char* user) {
  std::unique_ptr<sysauth::NameLookupUnix> lookup;
  if (sysauth::basicNameSearchParam())
    lookup = std::make_unique<sysauth::NameLookupMangled>(user);
  else
    lookup = std::make_unique<sysauth::NameLookupUnix>(user);
  const struct passwd& pw = lookup->account().pw;
  // Copies what is needed, since pw belongs to the lookup object, which ends with this function.
  // Null fields become empty strings.
  return Account{pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_dir ? pw.pw_dir : ""};
}

}  // namespace

plat::BoolParameter& enablePublicKeyFilesParam() {
  static auto* p = new plat::BoolParameter("_EnablePublicKeyFiles",
                                           plat::LocDesc("pubKey_param_keyfiles_unix"), false);
  return *p;
}

plat::String authorizedKeysDir(const char* home) {
  plat::StringMap vars;
  // HOME is supplied from the account and not left to the process environment: "/home/u" gives
  // "/home/u/.tvq".
  vars[plat::String("HOME")] = plat::String(home);
  plat::DString out;
  plat::expandEnvVars(out, "$HOME/.tvq", &vars, true, false);
  return plat::String(out.c_str());
}

PubkeyVerifierUnix::PubkeyVerifierUnix() = default;

PubkeyVerifierUnix::~PubkeyVerifierUnix() = default;

KeyCache::iterator PubkeyVerifierUnix::getKeysForUser(const char* user, KeyCache& cache) {
  Account account = resolveAccount(user);
  std::string cacheKey = "uid:" + std::to_string(long(account.uid));
  auto found = cache.find(cacheKey);
  if (found != cache.end()) {
    unixLog.debug("Found %d key(s) for user \"%s\" using cache for \"%s\"",
                  int(found->second.size()), user, cacheKey.c_str());
    return found;
  }
  AuthorizedKeys keys;
  bool files = enablePublicKeyFilesParam();
  try {
    if (PubkeyDirectoryKeys* directory = directoryKeys()) {
      // Collected apart, so a look-up that throws halfway adds none of its keys.
      AuthorizedKeys fromDirectory;
      plat::String source;
      directory->keysFor(account.name.c_str(), account.uid, fromDirectory, source);
      unixLog.debug("Read %d key(s) for user \"%s\" from LDAP%s%s", int(fromDirectory.size()), user,
                    source.empty() ? "" : ": ", source.c_str());
      for (AuthorizedKey& k : fromDirectory) keys.push_back(std::move(k));
    }
  } catch (const plat::Exception& e) {
    unixLog.debug("LDAP-based public key lookup failed: %s", e.str());
  }
  if (files) {
    try {
      plat::String dir = authorizedKeysDir(account.home.c_str());
      std::string path = std::string(dir.c_str()) + "/authorizedKeys";
      AuthorizedKeys fromFile = readAuthorizedKeysFile(path.c_str(), account.uid);
      unixLog.debug("Read %d key(s) for user \"%s\" from \"%s\"", int(fromFile.size()), user,
                    path.c_str());
      for (AuthorizedKey& k : fromFile) {
        // A file can never name a revocation check.
        k.revocationChecker.reset();
        keys.push_back(std::move(k));
      }
    } catch (const plat::Exception& e) {
      unixLog.debug("File-based public key lookup failed: %s", e.str());
    }
  }
  // Stored even when both sources failed: the empty list then stands for the life of this cache,
  // and a new cache is needed to read again.
  return cache.emplace(cacheKey, std::move(keys)).first;
}

PubkeyDirectoryKeys* PubkeyVerifierUnix::directoryKeys() {
  if (!PubkeysLdapService::isConfigured()) return nullptr;
  // Made on the first configured call and kept for later look-ups. A constructor that throws
  // leaves the pointer null, so the next account tries again.
  if (!directory_) directory_ = std::make_unique<PubkeysLdapService>();
  return directory_.get();
}

std::unique_ptr<kqauth::SSession> PubkeyVerifierUnix::createSession(const char* user,
                                                                    const char* backend) {
  // Comes before the session is made, so an account that may not log on throws here and authorise
  // passes the reason to authClose.
  sysauth::checkUserAccount(user);
  return std::make_unique<sysauth::UnixSession>(user, backend);
}

}  // namespace pubKey
