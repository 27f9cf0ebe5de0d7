// A viewer side of the RA2 types for the tests, written from the primitives
// (RSA, SHA, AES-EAX) rather than the server's streams: it checks the key
// derivation and the message protection by computing them a second time.
// It talks through a wire, to an in-process connection or a server process.
#pragma once

#include <cstddef>
#include <string>

#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/crypto/standalone/AesEax.h"
#include "kqcore/libs/rfbsec/ViewerWire_test.h"

namespace rfbsec::test {

// Keys made once per test program: the server's (1024 bits) and the
// viewer's (512 bits, the smallest accepted).
crypto::RsaPrivateKey& serverKey();
crypto::RsaPrivateKey& viewerKey();

// The server's key store: answers at once, or holds the request until deliver.
class TestKeys : public crypto::RsaPrivateKeyGetter {
 public:
  void requestPrivateKey(crypto::RsaPrivateKeyReady* cb) override;
  void cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady* cb) override;
  void deliver();

  bool immediate = true;
  crypto::RsaPrivateKeyReady* waiting = nullptr;
};

std::string randomBytes(int n);

class Ra2Client {
 public:
  // `serverKeyBits`: the size the server's key must have.
  Ra2Client(ViewerWire& wire, int number, int serverKeyBits = 1024);

  void readServerKey();
  std::string keyMsg(const crypto::RsaKey& key) const;
  // Message 4 for a nonce (any length) under the server's key.
  std::string nonceMsg(const std::string& nonce) const;
  void readServerNonce();
  // Both directions keyed from the nonces, counters at 0.
  void deriveKeys();
  std::string hash(const std::string& a, const std::string& b) const;
  // One protected message.
  std::string seal(const std::string& payload);
  // The next protected message; empty with `ok` false when its tag fails.
  std::string open(bool* ok = nullptr);
  // Messages 1 to 6 with the right nonce and hashes.
  void keyExchange();
  // The re-key of the RA2r types.
  void rekey();

  ViewerWire& s;
  int keyBytes;
  int hashBytes;
  crypto::RsaPublicKey serverPub;
  std::string serverKeyWire, clientKeyWire;
  std::string serverNonce, clientNonce;

 private:
  int serverKeyBits_;
  crypto::AesEax toServer, fromServer;
  unsigned char outCounter[16] = {}, inCounter[16] = {};
};

}  // namespace rfbsec::test
