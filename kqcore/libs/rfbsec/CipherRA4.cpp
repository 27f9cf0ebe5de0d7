/*
 * Runs the server's side of the key exchange as a two-step state machine, readPeerKeys and then
 * readPeerNonce, after which a null state means finished. The server's RSA key arrives separately
 * through privateKeyReady, before or after the viewer's keys, and whichever comes second triggers
 * sendNonce. Once finished, buildSharedSecret and takeExchangeRecord hand over the results.
 * Secrets and keys are cleared as soon as their last use is over, so the order of steps matters
 * throughout.
 */
#include "kqcore/libs/rfbsec/CipherRA4.h"

#include <cstring>

#include "kqcore/base/crypto/PskAttributes.h"
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfbsec/SecBytes.h"

namespace rfbsec {

namespace {

plat::LogSrc ra4Log("CipherRA4");

constexpr int kKeyExRsaOaep128 = 2;
constexpr int kKeyExRsaOaep256 = 3;
constexpr int kHintBytes = 32;

plat::MBuf<unsigned char> ra4StreamBytes(rdr::MemOutStream& s) {
  return plat::MBuf<unsigned char>(s.data(), s.length(), true);
}

void ra4Append(rdr::OutStream& os, const plat::MBuf<unsigned char>& b) {
  if (b.length()) os.writeBytes(b.data(), b.length());
}

// An empty buffer still writes its count, 00 00, so the fields that follow keep their meaning.
void ra4AppendCounted(rdr::OutStream& os, const plat::MBuf<unsigned char>& b) {
  os.writeU16(uint16_t(b.length()));
  ra4Append(os, b);
}

}  // namespace

CipherRA4::CipherRA4(rfb::CipherSuite s, rfb::SConnection* c, crypto::RsaPrivateKeyGetter* keys)
    : suite(s),
      conn(c),
      keyGetter(keys),
      ecKey(rfb::cipherSuiteIsB(s) ? crypto::Curve448 : crypto::Curve25519),
      nonceBytes(rfb::cipherSuiteKeyBits(s) / 8),
      hashBits(rfb::cipherSuiteHashBits(s) == 512 ? 512 : 256),
      nonces(2 * nonceBytes, true) {
  // Bits 8 and 9 of the suite choose the exchange: 0x0204 gives 2 and 0x0703 gives 3.
  int idBits = int((s >> 8) & 3);
  PLAT_ASSERT_THROW(idBits == kKeyExRsaOaep128 || idBits == kKeyExRsaOaep256);
  sm.stateFn = &CipherRA4::readPeerKeys;
}

CipherRA4::~CipherRA4() {
  // A request still open would otherwise call back into a destroyed object.
  if (keyGetter && keyRequested) keyGetter->cancelPrivateKeyRequest(this);
}

int CipherRA4::minKeyBits() const {
  return ((suite >> 8) & 3) == kKeyExRsaOaep256 ? 2048 : 1024;
}

void CipherRA4::start(rfb::MsgWriter* w) {
  writer = w;
  ecKey.generate();
  if (!keyGetter) throw plat::Exception("no server key for the key exchange");
  // Set before the request, because the answer may come inside the call and clears the flag;
  // setting it afterwards would leave an answered request marked as open.
  keyRequested = true;
  keyGetter->requestPrivateKey(this);
}

bool CipherRA4::process(rfb::MsgWriter* w, rdr::InStream& is) {
  writer = w;
  in = &is;
  if (!sm.stateFn) throw plat::ProtocolError("Unexpected SecExchange message");
  try {
    return sm.step(this, &is);
  } catch (rfb::ConnClose&) {
    throw;
  } catch (rdr::EndOfStream&) {
    // Running out of bytes just means the message is incomplete. It has to pass unchanged, or the
    // last handler would turn it into an authentication failure.
    throw;
  } catch (plat::Exception& e) {
    // A bad key share or nonce: the viewer learns only that authentication
    // failed, the log keeps why.
    throw kqauth::AuthFailure(e.str());
  }
}

void CipherRA4::privateKeyReady(crypto::RsaPrivateKey* key) {
  // The request is answered, so the destructor must no longer cancel it.
  keyGetter = nullptr;
  keyRequested = false;
  try {
    // Rounded up to whole bytes, so a 2041-bit key counts as 2048 while a 2040-bit key stays below
    // that minimum.
    int bits = (key->bits() + 7) / 8 * 8;
    if (bits < minKeyBits())
      throw plat::Exception(0, "RSA key size of %d bits does not meet the %d bits required for %s",
                            key->bits(), minKeyBits(), rfb::cipherSuiteName(suite).c_str());
    localPrivate.copy(*key);
    ra4Log.debug("Local private key has %d bits", localPrivate.bits());
    localPublic = localPrivate;
    rdr::OutStream* os = writer->startMsg(kMsgSecExchange);
    ecKey.writePublicKey(*os);
    localPublic.write(*os, true);
    writer->endMsg(true);
    // The viewer's keys came first and readPeerKeys could not answer them. The nonce follows the
    // key message just sent, which the viewer needs first.
    if (peerKeysRead) sendNonce();
  } catch (plat::Exception& e) {
    if (conn->handleError(e)) throw;
  }
}

bool CipherRA4::readPeerKeys() {
  // The state runs again when the RSA key was incomplete. A secret already computed shows that the
  // EC value has been consumed and must not be read twice.
  if (ecdhSecret.empty()) {
    crypto::EcKey peerEc(ecKey.curve());
    peerEc.readPublicKey(*in, &peerEcValue);
    // Refuses a low-order value (an all-zero secret).
    ecKey.computeShared(ecdhSecret, peerEc);
    ecdhSecret.setWipe(true);
  }
  if (!peerPublic.read(*in, true)) return false;
  int bits = (peerPublic.bits() + 7) / 8 * 8;
  if (bits < minKeyBits()) throw plat::ProtocolError("illegal key size");
  // Encrypting under a long exponent costs up to 0.4 s before any login.
  if (peerPublic.exponentBits() > crypto::RsaKey::kMaxPeerExponentBits)
    throw plat::ProtocolError("illegal public exponent");
  ra4Log.debug("Remote public key has %d bits", peerPublic.bits());
  peerKeysRead = true;
  // Without the server key the nonce has to wait; privateKeyReady sends it then, as peerKeysRead
  // is set.
  if (!localPrivate.empty()) sendNonce();
  sm.stateFn = &CipherRA4::readPeerNonce;
  return true;
}

// Needs the RSA keys of both sides and the ephemeral key, and so runs once both have arrived.
void CipherRA4::sendNonce() {
  rdr::MemOutStream wire;
  wire.setWipe(true);
  peerPublic.write(wire, false);
  // This form, written with false, is what checkPeerIdentity hashes and serialize transfers; the
  // record below uses the other form.
  peerKeyWire = ra4StreamBytes(wire);

  // Viewer EC value, server EC value, viewer RSA key, server RSA key.
  rdr::MemOutStream record;
  record.setWipe(true);
  ra4Append(record, peerEcValue);
  ecKey.writePublicKey(record);
  peerPublic.write(record, true);
  localPublic.write(record, true);
  exchangeRecord = ra4StreamBytes(record);

  // The secret is computed and both public values are recorded, so the ephemeral key can go.
  // Clearing it any earlier would spoil the record.
  peerEcValue.clear();
  ecKey.clear();

  // Our nonce fills the second half of the buffer; the first half is kept for the peer's.
  fillRandom(nonces.data() + nonceBytes, nonceBytes);
  rdr::OutStream* os = writer->startMsg(kMsgSecExchange);
  peerPublic.encryptOaepTo(*os, nonceBytes, nonces.data() + nonceBytes, hashBits);
  writer->endMsg(true);
}

bool CipherRA4::readPeerNonce() {
  if (in->nUnread() == 0) in->check(true, 1);
  // The peer cannot have encrypted anything under a key it was never sent.
  if (localPrivate.empty()) throw plat::ProtocolError("Public key not yet sent");
  plat::MBuf<unsigned char> nonce(0, true);
  // An incomplete message leaves the state as it is, so the next call tries again.
  if (!localPrivate.decryptOaep(*in, nonce, hashBits)) return false;
  localPrivate.clear();
  localPublic.clear();
  peerPublic.clear();
  // The copy below takes exactly nonceBytes, so a shorter nonce would be read past its end.
  if (nonce.length() != nonceBytes) throw plat::ProtocolError("Remote nonce size incorrect");
  std::memcpy(nonces.data(), nonce.data(), size_t(nonceBytes));
  sm.stateFn = nullptr;
  return true;
}

// With a 32-byte secret and 16-byte nonces the result is 2 + 32 + 32 = 66 bytes, before any
// pre-shared keys. It works once: the inputs are cleared at the end, and a second call fails the
// assertion.
void CipherRA4::buildSharedSecret(plat::MBuf<unsigned char>& out) {
  PLAT_ASSERT_THROW(finished() && !ecdhSecret.empty());
  rdr::MemOutStream s;
  s.setWipe(true);
  ra4AppendCounted(s, ecdhSecret);
  ra4Append(s, nonces);
  if (rfb::cipherSuiteUsesPsk(suite)) {
    ra4AppendCounted(s, peerPsk);
    ra4AppendCounted(s, myPsk);
  }
  out = ra4StreamBytes(s);
  out.setWipe(true);
  nonces.clear();
  ecdhSecret.clear();
  peerPsk.clear();
  myPsk.clear();
}

plat::MBuf<unsigned char> CipherRA4::takeExchangeRecord() {
  plat::MBuf<unsigned char> r(std::move(exchangeRecord));
  r.setWipe(true);
  return r;
}

void CipherRA4::setPsk(const plat::MBuf<unsigned char>& peerKey,
                       const plat::MBuf<unsigned char>& ownKey,
                       const plat::MBuf<unsigned char>& expectedPeerRsaHash) {
  // Both lengths are checked before anything is stored, so a refused pair leaves the earlier keys
  // in place.
  if (peerKey.length() < kMinPskBytes || ownKey.length() < kMinPskBytes)
    throw plat::ProtocolError("PSK too short");
  peerPsk.assign(peerKey);
  myPsk.assign(ownKey);
  peerRsaHash.assign(expectedPeerRsaHash);
}

plat::MBuf<unsigned char> CipherRA4::pskHint(const plat::MBuf<unsigned char>& clientKey,
                                             const plat::MBuf<unsigned char>& serverKey) {
  rdr::MemOutStream s;
  s.setWipe(true);
  ra4AppendCounted(s, clientKey);
  ra4AppendCounted(s, serverKey);
  plat::MBuf<unsigned char> hint(0, true);
  crypto::shaDigest(256, s.length(), s.data(), hint, false);
  return hint;
}

PskKeys CipherRA4::checkPskHint(int sd, const std::vector<rfb::PskEntry>& entries,
                                const io::IoFlag& flags) {
  PskKeys keys;
  crypto::readPskAttributes(flags, keys.my, keys.peer, &keys.peerRsaHash);
  // The hint hashes the client's key first on both ends, so side 1, the server, has to put its
  // peer's key there.
  const plat::MBuf<unsigned char>& client = sd == 1 ? keys.peer : keys.my;
  const plat::MBuf<unsigned char>& server = sd == 1 ? keys.my : keys.peer;
  plat::MBuf<unsigned char> hint = pskHint(client, server);
  for (const rfb::PskEntry& e : entries) {
    if (std::strcmp(e.identity, "pskhash-sha256") != 0) continue;
    // The length is compared first because the constant-time comparison reads 32 bytes from the
    // entry.
    if (e.data.length() != kHintBytes ||
        !plat::constantTimeEqual(e.data.data(), hint.data(), kHintBytes))
      throw plat::ProtocolError("Client hinted at wrong PSK");
  }
  return keys;
}

void CipherRA4::checkPeerIdentity() const {
  // The key's wire form exists only after sendNonce or unserialize, so an earlier call is refused
  // like a wrong key.
  if (peerKeyWire.empty() || peerRsaHash.length() != kHintBytes)
    throw rfb::BadIdException("Bad peer identity");
  plat::MBuf<unsigned char> got(0, true);
  crypto::shaDigest(256, peerKeyWire.length(), peerKeyWire.data(), got, false);
  if (!plat::constantTimeEqual(got.data(), peerRsaHash.data(), kHintBytes))
    throw rfb::BadIdException("Bad peer identity");
}

void CipherRA4::serialize(rdr::OutStream& os) const {
  // A half-done exchange cannot be transferred, as its keys and nonces are not written.
  PLAT_ASSERT_THROW(!sm.stateFn);
  ra4AppendCounted(os, peerKeyWire);
}

void CipherRA4::unserialize(rdr::InStream& is) {
  sm.stateFn = nullptr;
  // The restored object is past the exchange, so a late server key must not start sending
  // messages.
  if (keyGetter && keyRequested) keyGetter->cancelPrivateKeyRequest(this);
  keyRequested = false;
  int len = is.readU16();
  peerKeyWire.assign(nullptr, 0, len);
  if (len) readInto(is, peerKeyWire.data(), len);
}

}  // namespace rfbsec
