// The account-independent half of a verifier: matching presented keys and
// offered identifiers against a user's authorised keys, the pending
// revocation checks by connection, and turning an accepted key into a
// session. Subclasses say where a user's keys come from and what session an
// account gets.
#pragma once

#include <map>
#include <memory>

#include "kqcore/base/plat/SharedPtr.h"
#include "libs/pubKey/PubkeyRevocationChecker.h"
#include "libs/pubKey/PubkeyVerifier.h"

namespace pubKey {

class PubkeyVerifierBase : public PubkeyVerifier {
 public:
  PubkeyVerifierBase();
  ~PubkeyVerifierBase() override;

  KeyIdList findKeys(const KeyIdList& offered, const char* user, KeyCache& cache) override;
  void verify(kqauth::SConn* conn, const UserKey& key, KeyCache& cache,
              PubkeyVerifierCallback* callback) override;
  void cancel(kqauth::SConn* conn) override;

  // Pending revocation checks.
  size_t pendingCount() const { return sessions.size(); }

 protected:
  // The cache entry of the user's account, made on first need; throws when
  // the account cannot be resolved.
  virtual KeyCache::iterator getKeysForUser(const char* user, KeyCache& cache) = 0;
  // Throws rfb::ConnClose when the account may not log on.
  virtual std::unique_ptr<kqauth::SSession> createSession(const char* user,
                                                          const char* backend) = 0;

 private:
  class Session;
  // User name to cache key ("" when the keys could not be had).
  using Memo = std::map<std::string, std::string>;

  const AuthorizedKeys& keysFor(const char* user, KeyCache& cache, Memo* memo);
  void authorise(const KeyId& id, const AuthorizedKey& key, kqauth::SConn* conn,
                 PubkeyVerifierCallback* callback);

  std::map<kqauth::SConn*, plat::SharedPtr<Session>> sessions;
};

}  // namespace pubKey
