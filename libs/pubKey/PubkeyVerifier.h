// Which keys are authorised for which account, asked by the public-key
// method: the offered identifiers a user may use, the keys a user
// advertises, and the check of a presented key that ends in a session.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "libs/pubKey/AuthorizedKey.h"
#include "libs/pubKey/KeyId.h"

namespace kqauth {
class SConn;
class SSession;
}  // namespace kqauth
namespace rfb {
class ConnClose;
}

namespace pubKey {

struct UserKey;

// The keys of the accounts one attempt asked about, under "uid:<id>", so
// that two spellings of one account share an entry; never refreshed.
using KeyCache = std::map<std::string, AuthorizedKeys>;

class PubkeyVerifierCallback {
 public:
  // A session for an accepted key; neither for a key that is not
  // authorised; an error (no session) for a revoked certificate.
  virtual void verifyComplete(std::unique_ptr<kqauth::SSession> session,
                              const rfb::ConnClose* error) = 0;

 protected:
  virtual ~PubkeyVerifierCallback() = default;
};

class PubkeyVerifier {
 public:
  virtual ~PubkeyVerifier() = default;
  // The offered ids that are authorised for the users they name, then the
  // requested user's advertised keys (each once).
  virtual KeyIdList findKeys(const KeyIdList& offered, const char* user, KeyCache& cache) = 0;
  // The outcome goes to the callback, or for an error after a match to the
  // connection's authClose; it may come before this returns.
  virtual void verify(kqauth::SConn* conn, const UserKey& key, KeyCache& cache,
                      PubkeyVerifierCallback* callback) = 0;
  // Forgets the connection's pending verification: no callback follows.
  virtual void cancel(kqauth::SConn* conn) = 0;
};

}  // namespace pubKey
