// Keys of the targets that run a key exchange: the process's random
// generator takes fixed seed bytes, so the server key, made once, is the
// same in every run, and so is every run's sequence of nonces.
#pragma once

#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/crypto/Settings.h"

namespace fuzz {

inline void fixedRandom() {
  static const bool done = [] {
    crypto::setEntropySource([](void* buf, int len) { std::memset(buf, 0x5a, size_t(len)); });
    return true;
  }();
  (void)done;
}

// A key of `bits` from the fixed random bytes.
inline crypto::RsaPrivateKey* generatedKey(int bits) {
  struct Done : crypto::RsaPrivateKeyReady {
    void privateKeyReady(crypto::RsaPrivateKey*) override {}
  } done;
  fixedRandom();
  crypto::setRsaModulusBits(bits);
  auto* k = new crypto::RsaPrivateKey;
  k->generate(&done, false);
  crypto::setRsaModulusBits(2048);
  return k;
}

// A 1024-bit server key, the same in every run.
inline crypto::RsaPrivateKey& serverKey() {
  static crypto::RsaPrivateKey* key = generatedKey(1024);
  return *key;
}

// A 512-bit viewer key (the smallest a server takes), the same in every
// run: made after the server's.
inline crypto::RsaPrivateKey& viewerKey() {
  static crypto::RsaPrivateKey* key = (serverKey(), generatedKey(512));
  return *key;
}

// The server's key store, answering at once.
class FixedKeys : public crypto::RsaPrivateKeyGetter {
 public:
  void requestPrivateKey(crypto::RsaPrivateKeyReady* cb) override {
    cb->privateKeyReady(&serverKey());
  }
  void cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady*) override {}
};

}  // namespace fuzz
