// The RA4 cipher suites of the server: the RA4 key exchange, then AES-GCM
// records (RA4, RA4-PSK) or AES-GCM until authentication and HMAC-SHA1
// integrity after it (RA4ne); the pre-shared-key suites also bind the keys
// the transport carries and check the viewer's RSA key against them.
#pragma once

#include <memory>

#include "kqcore/libs/rfb/SCipher.h"
#include "kqcore/libs/rfbsec/CipherAesGcmBase.h"
#include "kqcore/libs/rfbsec/CipherRA4.h"
#include "kqcore/libs/rfbsec/SCipherFactory.h"

namespace crypto {
class RsaPrivateKeyGetter;
}

namespace rfbsec {

class SCipherRA4 : public rfb::SCipher {
 public:
  SCipherRA4(rfb::CipherSuite suite, rfb::SConnection* conn, crypto::RsaPrivateKeyGetter* keys,
             rfb::SecVerifier* verifier);

  void getPeerPublicKey(int* length, const uint8_t** data) override;
  void setCookies(int clientLen, const unsigned char* client, int serverLen,
                  const unsigned char* server, const std::vector<rfb::PskEntry>& entries,
                  const plat::MBuf<unsigned char>& record) override;
  void incomingKeysChanged() override;
  bool processSecExchange(rdr::InStream& is) override;
  void unserialize(rdr::InStream& is) override;
  void serialize(rdr::OutStream& os) override;
  void outgoingKeysChanged() override;

 protected:
  SCipherRA4(rfb::CipherSuite suite, rfb::SConnection* conn, crypto::RsaPrivateKeyGetter* keys,
             rfb::SecVerifier* verifier, std::unique_ptr<CipherAesGcmBase> records);

  CipherRA4 kex;
  // Declared after the key exchange: destroyed first.
  std::unique_ptr<CipherAesGcmBase> records;
};

class SCipherRA4ne : public SCipherRA4 {
 public:
  SCipherRA4ne(rfb::SConnection* conn, crypto::RsaPrivateKeyGetter* keys,
               rfb::SecVerifier* verifier);
  // From now on the server's records carry HMAC-SHA1 only.
  void authCompleted() override;
  // Level 2 only once the viewer is authenticated.
  void checkIncomingLevel(int level) override;
};

class SCipherRA4Psk : public SCipherRA4 {
 public:
  using SCipherRA4::SCipherRA4;
  void setCookies(int clientLen, const unsigned char* client, int serverLen,
                  const unsigned char* server, const std::vector<rfb::PskEntry>& entries,
                  const plat::MBuf<unsigned char>& record) override;
  // "Bad peer identity" unless the viewer's key is the expected one.
  void peerIdEstablished(int length, const unsigned char* digest) override;
};

// A cipher factory that hands the server key getter and the verifier to
// its ciphers.
class SCipherKeyedFactory : public SCipherFactory {
 public:
  SCipherKeyedFactory(SCipherFactoryMgr* mgr, int first, int second,
                      crypto::RsaPrivateKeyGetter* keys, rfb::SecVerifier* verifier)
      : SCipherFactory(mgr, first, second), verifier(verifier), keys(keys) {}

  rfb::SecVerifier* verifier;
  crypto::RsaPrivateKeyGetter* keys;
};

// 0x0202 RA4_128, 0x0303 RA4_256 and 0x0b03 RA4b_256.
class SCipherRA4Factory : public SCipherKeyedFactory {
 public:
  SCipherRA4Factory(SCipherFactoryMgr* mgr, crypto::RsaPrivateKeyGetter* keys,
                    rfb::SecVerifier* verifier = nullptr);
  std::unique_ptr<rfb::SCipher> create(int suite, rfb::SConnection* conn) override;
};

// 0x0204 RA4ne_128.
class SCipherRA4neFactory : public SCipherKeyedFactory {
 public:
  SCipherRA4neFactory(SCipherFactoryMgr* mgr, crypto::RsaPrivateKeyGetter* keys,
                      rfb::SecVerifier* verifier = nullptr);
  std::unique_ptr<rfb::SCipher> create(int suite, rfb::SConnection* conn) override;
};

// 0x0602 RA4-PSK_128, 0x0703 RA4-PSK_256 and 0x0f03 RA4b-PSK_256: offered
// only over a transport that carries the keys and the expected viewer key
// hash, and only when the viewer's hint (if any) matches them.
class SCipherRA4PskFactory : public SCipherKeyedFactory {
 public:
  SCipherRA4PskFactory(SCipherFactoryMgr* mgr, crypto::RsaPrivateKeyGetter* keys,
                       rfb::SecVerifier* verifier = nullptr);
  std::unique_ptr<rfb::SCipher> create(int suite, rfb::SConnection* conn) override;
  bool isAvailable(int suite, const std::vector<rfb::PskEntry>& entries,
                   rfb::SConnection* conn) override;
};

}  // namespace rfbsec
