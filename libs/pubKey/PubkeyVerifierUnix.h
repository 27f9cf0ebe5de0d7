// The verifier of system accounts: a user's keys come from a certificate
// store (the LDAP key service, once one is attached) and, with
// `_EnablePublicKeyFiles`, from the user's own "$HOME/.tvq/authorizedKeys";
// an accepted key gets the session of the system account.
#pragma once

#include <sys/types.h>

#include <memory>

#include "kqcore/base/plat/String.h"
#include "libs/pubKey/PubkeyVerifierBase.h"

namespace plat {
class BoolParameter;
}

namespace pubKey {

// `_EnablePublicKeyFiles` (hidden, off by default).
plat::BoolParameter& enablePublicKeyFilesParam();

// "$HOME/.tvq" with HOME the account's home directory.
plat::String authorizedKeysDir(const char* home);

// Where an account's keys in a directory come from; the LDAP certificate
// key service implements it.
class PubkeyDirectoryKeys {
 public:
  virtual ~PubkeyDirectoryKeys() = default;
  // Appends the account's keys (advertised, with their revocation checker
  // when one is wanted); `source` may receive a description of where they
  // came from. Throws plat::Exception when the look-up fails.
  virtual void keysFor(const char* user, uid_t uid, AuthorizedKeys& out, plat::String& source) = 0;
};

class PubkeyVerifierUnix : public PubkeyVerifierBase {
 public:
  PubkeyVerifierUnix();
  ~PubkeyVerifierUnix() override;

 protected:
  KeyCache::iterator getKeysForUser(const char* user, KeyCache& cache) override;
  std::unique_ptr<kqauth::SSession> createSession(const char* user, const char* backend) override;
  // The directory key service, made on first need; null while none is
  // configured (or no directory library is there).
  virtual PubkeyDirectoryKeys* directoryKeys();

 private:
  std::unique_ptr<PubkeyDirectoryKeys> directory_;
};

}  // namespace pubKey
