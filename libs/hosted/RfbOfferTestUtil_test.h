// Test helpers of the RFB offers: a server RSA key, a key store that
// answers with it (at once, later or with an error), and the viewer's own
// reading of the server's block, independent of the server's BED reader.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/plat/Exception.h"

namespace hosted::test {

using Bytes = std::vector<unsigned char>;

// The viewer's reading of the server's block, independent of the server's
// BED reader: a map whose keys are string literals or back-references and
// whose values are opaque items with a one-byte length or texts (literals
// or back-references, returned as their bytes).
inline std::map<std::string, Bytes> viewerDecode(const Bytes& b) {
  size_t p = 0;
  auto byte = [&]() -> unsigned {
    if (p >= b.size()) throw std::runtime_error("short");
    return b[p++];
  };
  if (byte() != 0xE0 || byte() != 0x01) throw std::runtime_error("not a map");
  unsigned count = byte();
  std::vector<std::string> table;
  std::map<std::string, Bytes> out;
  // A text item whose header was read: a literal joins the table.
  auto text = [&](unsigned h) {
    std::string t;
    if (h == 0x80) {
      unsigned n = byte();
      for (unsigned k = 0; k < n; k++) t += char(byte());
      table.push_back(t);
    } else if (h == 0x00) {
      t = table.at(byte());
    } else {
      throw std::runtime_error("not a text");
    }
    return t;
  };
  for (unsigned i = 0; i < count / 2; i++) {
    std::string key = text(byte());
    unsigned h = byte();
    Bytes v;
    if (h == 0x81) {
      unsigned n = byte();
      for (unsigned k = 0; k < n; k++) v.push_back(byte());
    } else {
      std::string t = text(h);
      v.assign(t.begin(), t.end());
    }
    out[key] = v;
  }
  if (p != b.size()) throw std::runtime_error("trailing bytes");
  return out;
}

inline const crypto::RsaPrivateKey& serverKey() {
  static crypto::RsaPrivateKey* key = [] {
    crypto::setRsaModulusBits(512);
    auto* k = new crypto::RsaPrivateKey;
    struct : crypto::RsaPrivateKeyReady {
      void privateKeyReady(crypto::RsaPrivateKey*) override {}
    } ready;
    k->generate(&ready, false);
    crypto::setRsaModulusBits(2048);
    return k;
  }();
  return *key;
}

// The server's key store: answers inside the request, later, or throws.
struct KeyGetter : crypto::RsaPublicKeyGetter {
  enum Mode { kAtOnce, kLater, kThrow } mode = kAtOnce;
  int requests = 0;
  int cancels = 0;
  crypto::RsaPublicKeyReady* waiting = nullptr;

  void requestPublicKey(crypto::RsaPublicKeyReady* cb) override {
    requests++;
    if (mode == kThrow) throw plat::Exception("key store unreadable");
    waiting = cb;
    if (mode == kAtOnce) answer();
  }
  void cancelPublicKeyRequest(crypto::RsaPublicKeyReady* cb) override {
    cancels++;
    if (waiting == cb) waiting = nullptr;
  }
  void answer() {
    crypto::RsaPublicKeyReady* cb = waiting;
    waiting = nullptr;
    crypto::RsaPublicKey pub;
    pub = serverKey();
    if (cb) cb->publicKeyReady(&pub);
  }
};

}  // namespace hosted::test
