// The revocation check that a key from a certificate store carries: it asks
// about every certificate of the key's chain and reports one outcome.
#pragma once

namespace plat {
class Exception;
}

namespace pubKey {

class PubkeyRevocationCheckerCallback {
 public:
  // Null when no certificate of the chain is revoked; an rfb::ConnClose for
  // a revoked one; any other exception when it could not be decided.
  virtual void revocationResult(const plat::Exception* error) = 0;

 protected:
  virtual ~PubkeyRevocationCheckerCallback() = default;
};

class PubkeyRevocationChecker {
 public:
  virtual ~PubkeyRevocationChecker() = default;
  // Answers later, on the main loop; destroying the checker abandons the
  // check without a call.
  virtual void check(PubkeyRevocationCheckerCallback* callback) = 0;
};

}  // namespace pubKey
