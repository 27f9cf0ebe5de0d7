// RSA keys for the security-type benchmarks: made once, handed out at once.
#pragma once

#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/crypto/Settings.h"

namespace benchkeys {

class KeyDone : public crypto::RsaPrivateKeyReady {
 public:
  void privateKeyReady(crypto::RsaPrivateKey*) override {}
};

// Generated in line; the modulus setting goes back to its default after.
inline crypto::RsaPrivateKey* makeKey(int bits) {
  crypto::setRsaModulusBits(bits);
  auto* k = new crypto::RsaPrivateKey;
  KeyDone done;
  k->generate(&done, false);
  crypto::setRsaModulusBits(2048);
  return k;
}

// Answers every request with the one key at once.
class Keys : public crypto::RsaPrivateKeyGetter {
 public:
  void requestPrivateKey(crypto::RsaPrivateKeyReady* cb) override { cb->privateKeyReady(key); }
  void cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady*) override {}
  crypto::RsaPrivateKey* key = nullptr;
};

}  // namespace benchkeys
