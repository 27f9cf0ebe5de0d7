// The RA4 key exchange of protocols 5.0 and 6.0: each side sends an
// ephemeral X25519 or X448 value and its RSA public key, then a random nonce
// encrypted with RSA-OAEP under the other's key. The ECDH secret, both
// nonces (and for the pre-shared-key suites both keys) form the shared
// secret; the public values of both sides go into the cipher core's
// transcript. The server key may arrive before or after the viewer's keys.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/crypto/EcKey.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/StateMachine.h"
#include "kqcore/libs/rfb/CipherSuites.h"

namespace crypto {
class RsaPrivateKeyGetter;
}
namespace rfb {
class MsgWriter;
class SConnection;

// The peer's RSA key is not the one its pre-shared key was issued for.
class BadIdException : public plat::Exception {
 public:
  explicit BadIdException(const char* text) : plat::Exception(text) { setType("BadId"); }
};
}  // namespace rfb

namespace rfbsec {

// The keys a pre-shared-key connection carries in its transport flags.
struct PskKeys {
  plat::MBuf<unsigned char> my{0, true};
  plat::MBuf<unsigned char> peer{0, true};
  plat::MBuf<unsigned char> peerRsaHash{0, true};
};

class CipherRA4 : public crypto::RsaPrivateKeyReady {
 public:
  static constexpr int kMsgSecExchange = 23;
  static constexpr int kMinPskBytes = 16;

  CipherRA4(rfb::CipherSuite suite, rfb::SConnection* conn, crypto::RsaPrivateKeyGetter* keys);
  ~CipherRA4() override;
  CipherRA4(const CipherRA4&) = delete;
  CipherRA4& operator=(const CipherRA4&) = delete;

  // Makes the ephemeral key and asks for the server key, which may be
  // answered before this returns.
  void start(rfb::MsgWriter* writer);
  // One state for one message 23; false while the message is incomplete.
  bool process(rfb::MsgWriter* writer, rdr::InStream& is);
  bool finished() const noexcept { return !sm.stateFn; }

  // u16 length and the ECDH secret, both nonces, and for the pre-shared-key
  // suites u16 length and key of the peer, then of this side. Everything
  // secret is wiped afterwards.
  void buildSharedSecret(plat::MBuf<unsigned char>& out);
  // The public values of both sides; this object forgets them.
  plat::MBuf<unsigned char> takeExchangeRecord();

  // Both keys at least kMinPskBytes ("PSK too short").
  void setPsk(const plat::MBuf<unsigned char>& peerKey, const plat::MBuf<unsigned char>& ownKey,
              const plat::MBuf<unsigned char>& expectedPeerRsaHash);
  // Reads the three key flags ("PSK not available for connection") and
  // checks every "pskhash-sha256" entry against them ("Client hinted at
  // wrong PSK").
  static PskKeys checkPskHint(int side, const std::vector<rfb::PskEntry>& entries,
                              const io::IoFlag& flags);
  // SHA-256 of the peer's RSA key must be the expected hash (BadIdException).
  void checkPeerIdentity() const;

  // The peer's RSA key in its standard wire form; empty before message 2.
  const plat::MBuf<unsigned char>& getPeerKeyWire() const noexcept { return peerKeyWire; }

  void serialize(rdr::OutStream& os) const;
  void unserialize(rdr::InStream& is);

  void privateKeyReady(crypto::RsaPrivateKey* key) override;

  // The hint a peer sends for two keys: SHA-256(u16 len, client key, u16
  // len, server key).
  static plat::MBuf<unsigned char> pskHint(const plat::MBuf<unsigned char>& clientKey,
                                           const plat::MBuf<unsigned char>& serverKey);

 private:
  bool readPeerKeys();
  bool readPeerNonce();
  void sendNonce();
  int minKeyBits() const;

  rdr::StateMachine<CipherRA4> sm;
  rfb::CipherSuite suite;
  rfb::SConnection* conn;
  crypto::RsaPrivateKeyGetter* keyGetter;
  rfb::MsgWriter* writer = nullptr;
  rdr::InStream* in = nullptr;
  crypto::RsaPublicKey peerPublic;
  crypto::RsaPublicKey localPublic;
  plat::MBuf<unsigned char> peerKeyWire{0, true};
  plat::MBuf<unsigned char> peerEcValue{0, true};
  crypto::RsaPrivateKey localPrivate;
  crypto::EcKey ecKey;
  int nonceBytes;
  int hashBits;
  plat::MBuf<unsigned char> nonces{0, true};
  plat::MBuf<unsigned char> ecdhSecret{0, true};
  plat::MBuf<unsigned char> exchangeRecord{0, true};
  plat::MBuf<unsigned char> peerPsk{0, true};
  plat::MBuf<unsigned char> myPsk{0, true};
  plat::MBuf<unsigned char> peerRsaHash{0, true};
  bool keyRequested = false;
  bool peerKeysRead = false;
};

}  // namespace rfbsec
