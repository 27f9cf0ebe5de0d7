// The RA2 key exchange on a 3.8 or 4.1 connection: both sides send an RSA
// public key and an RSA-encrypted random nonce, derive one AES key per
// direction, switch to AES-EAX protected streams and prove over them that
// they saw the same two keys. The server key may arrive from the key store
// before or after the viewer's parts; the exchange progresses either way.
#pragma once

#include <memory>

#include "kqcore/base/crypto/AesEaxStream.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/StateMachine.h"
#include "kqcore/libs/rfb/SSecType.h"

namespace crypto {
class RsaPrivateKeyGetter;
}

namespace rfbsec {

class SecTypeRA2 : public rfb::SecVerifierCallback, public crypto::RsaPrivateKeyReady {
 public:
  // Accepted sizes of the viewer's key.
  static constexpr int kMinPeerKeyBits = 512;
  static constexpr int kMaxPeerKeyBits = 8192;

  SecTypeRA2(int number, rfb::SConnection* conn, crypto::RsaPrivateKeyGetter* keys,
             rfb::SecVerifier* verifier);
  ~SecTypeRA2() override;
  SecTypeRA2(const SecTypeRA2&) = delete;
  SecTypeRA2& operator=(const SecTypeRA2&) = delete;

  // Steps until input runs out (false) or the exchange has finished (true).
  bool run();
  bool finished() const { return !sm.stateFn; }
  // A fresh local nonce of keyBytes bytes.
  void generateNonce();
  const plat::MBuf<unsigned char>& getLocalNonce() const { return localNonce; }
  // Keys both protected streams (counters back to 0) and wipes the local nonce.
  void deriveSessionKeys(const unsigned char* peerNonce);
  int getKeyBytes() const { return keyBytes; }
  crypto::AesEaxInStream* getProtectedIn() { return protIn.get(); }
  crypto::AesEaxOutStream* getProtectedOut() { return protOut.get(); }
  void getPeerPublicKey(int* length, const uint8_t** data);

  void serialize(rdr::OutStream& os);
  void unserialize(rdr::InStream& is, rdr::InStream* plainIn, rdr::OutStream* plainOut);

  void verified() override;
  void privateKeyReady(crypto::RsaPrivateKey* key) override;

 private:
  bool readPeerKey();
  bool readPeerNonce();
  bool checkHash();
  bool verify();
  void writeNonceMsg();
  // H(a ‖ b) into out (hashBytes() bytes).
  void hash(int aLen, const void* a, int bLen, const void* b, unsigned char* out) const;
  int hashBytes() const { return keyBytes == 16 ? 20 : 32; }

  rdr::StateMachine<SecTypeRA2> sm;
  rfb::SConnection* conn;
  rdr::InStream* plainIn;
  rdr::OutStream* plainOut;
  rfb::SecVerifier* verifier;
  crypto::RsaPrivateKeyGetter* keyGetter;
  int keyBytes;
  crypto::RsaPublicKey localPublic;
  crypto::RsaPublicKey peerPublic;
  crypto::RsaPrivateKey localPrivate;
  plat::MBuf<unsigned char> localNonce{0, true};
  std::unique_ptr<crypto::AesEaxInStream> protIn;
  std::unique_ptr<crypto::AesEaxOutStream> protOut;
  rdr::MemOutStream localKeyWire;
  rdr::MemOutStream peerKeyWire;
  bool keyRequested = false;
  bool peerKeyRead = false;
};

}  // namespace rfbsec
