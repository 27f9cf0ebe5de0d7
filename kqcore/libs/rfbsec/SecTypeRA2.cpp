/*
 * Works as the server half of a resumable handshake: run() steps through readPeerKey,
 * readPeerNonce, checkHash and, when there is a verifier, verify, with each handler naming its
 * successor in sm.stateFn. Two calls come from outside that loop: privateKeyReady() sends the
 * local key, and verified() ends the wait for the verifier. The two encoded public keys are kept
 * because both hashes are computed over them. Once the nonces are exchanged, traffic moves from
 * the plain streams to protIn and protOut.
 */
#include "kqcore/libs/rfbsec/SecTypeRA2.h"

#include "kqcore/base/crypto/RsaFixedDecrypt.h"
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SecTypes.h"
#include "kqcore/libs/rfbsec/SecBytes.h"

namespace rfbsec {

namespace {
plat::LogSrc vlog("SecTypeRA2");
constexpr int kMaxHashBytes = 32;
}  // namespace

SecTypeRA2::SecTypeRA2(int number, rfb::SConnection* c, crypto::RsaPrivateKeyGetter* keys,
                       rfb::SecVerifier* v)
    : conn(c),
      plainIn(c->getInStream()),
      plainOut(c->getOutStream()),
      verifier(v),
      keyGetter(keys),
      keyBytes(rfb::secTypeKeyBits(number) / 8) {
  int keyBits = rfb::secTypeKeyBits(number);
  PLAT_ASSERT(keyBits == 128 || keyBits == 256);
  localKeyWire.setWipe(true);
  peerKeyWire.setWipe(true);
  sm.stateFn = &SecTypeRA2::readPeerKey;
}

SecTypeRA2::~SecTypeRA2() {
  // privateKeyReady() clears keyGetter, so this cancels only a request that is still unanswered.
  if (keyGetter && keyRequested) keyGetter->cancelPrivateKeyRequest(this);
}

bool SecTypeRA2::run() {
  while (sm.stateFn)
    if (!sm.step(this, plainIn)) return false;
  return true;
}

void SecTypeRA2::generateNonce() {
  localNonce.assign(nullptr, 0, keyBytes);
  fillRandom(localNonce.data(), keyBytes);
}

// Key size picks the digest: 16-byte keys use SHA-1 (20 bytes), 32-byte keys SHA-256. The caller's
// buffer must hold kMaxHashBytes in either case.
void SecTypeRA2::hash(int aLen, const void* a, int bLen, const void* b, unsigned char* out) const {
  crypto::Sha sha(keyBytes == 16 ? 160 : 256, true);
  sha.update(aLen, a);
  sha.update(bLen, b);
  sha.final(out, kMaxHashBytes);
}

void SecTypeRA2::deriveSessionKeys(const unsigned char* peerNonce) {
  unsigned char h[kMaxHashBytes];
  // The nonce order separates the directions: input uses H(local, peer), output H(peer, local).
  // The viewer's local and peer are ours swapped, so its output key equals our input key. AES-128
  // takes the first 16 of 20 digest bytes, AES-256 the full 32.
  hash(keyBytes, localNonce.data(), keyBytes, peerNonce, h);
  plat::MBuf<unsigned char> inKey(h, keyBytes, true);
  hash(keyBytes, peerNonce, keyBytes, localNonce.data(), h);
  plat::MBuf<unsigned char> outKey(h, keyBytes, true);
  plat::secureZero(h, sizeof h);
  protIn->setKey(inKey);
  protOut->setKey(outKey);
  localNonce.clear();
}

void SecTypeRA2::getPeerPublicKey(int* length, const uint8_t** data) {
  *length = peerKeyWire.length();
  *data = peerKeyWire.data();
}

void SecTypeRA2::writeNonceMsg() {
  generateNonce();
  peerPublic.encryptTo(*plainOut, keyBytes, localNonce.data());
}

bool SecTypeRA2::readPeerKey() {
  // This handler runs again when the peer key is incomplete; the flag keeps the request to one. It
  // is set before the call, so it already holds if the getter answers from inside
  // requestPrivateKey().
  if (keyGetter && !keyRequested) {
    keyRequested = true;
    keyGetter->requestPrivateKey(this);
  }
  if (!peerPublic.read(*plainIn, false)) return false;
  int bits = peerPublic.bits();
  vlog.debug("Remote public key has %d bits", bits);
  // An absent key (announced as 0xFFFFFFFF) reads as one of 0 bits.
  if (bits < kMinPeerKeyBits || bits > kMaxPeerKeyBits)
    throw plat::ProtocolError("illegal key length");
  // The nonce is encrypted under this key before any login.
  if (peerPublic.exponentBits() > crypto::RsaKey::kMaxPeerExponentBits)
    throw plat::ProtocolError("illegal public exponent");
  peerPublic.write(peerKeyWire, false);
  peerKeyRead = true;
  // The nonce needs both keys, so whichever arrives second triggers it: here if the local key is
  // already present, otherwise in privateKeyReady(), which tests peerKeyRead.
  if (!localPrivate.empty()) {
    writeNonceMsg();
    plainOut->flush();
  }
  sm.stateFn = &SecTypeRA2::readPeerNonce;
  return true;
}

bool SecTypeRA2::readPeerNonce() {
  if (plainIn->nUnread() == 0) plainIn->check(true, 1);
  if (localPrivate.empty()) throw plat::ProtocolError("Public key not yet sent");
  int len = plainIn->readU16();
  // An RSA ciphertext is as long as the modulus, for example 256 bytes for a 2048-bit key.
  // Checking first keeps the announced 16-bit length from sizing the buffer.
  if (len != localPrivate.length())
    throw crypto::MbedTlsException("RSA decrypt/check error: bad length %d (should be %d)", len,
                                   localPrivate.length());
  plat::MBuf<unsigned char> cipher(len, true);
  readInto(*plainIn, cipher.data(), len);
  plat::MBuf<unsigned char> peerNonce(0, true);
  crypto::decryptFixedLengthPkcs1(localPrivate, len, cipher.data(), keyBytes, peerNonce);

  plat::MBuf<unsigned char> none(0, true);
  // The streams start with an empty key and must exist before deriveSessionKeys(), which sets the
  // real keys through both pointers.
  protIn = std::make_unique<crypto::AesEaxInStream>(plainIn, none);
  protOut = std::make_unique<crypto::AesEaxOutStream>(plainOut, none);
  deriveSessionKeys(peerNonce.data());
  vlog.info("using AES-%d", keyBytes * 8);

  unsigned char h[kMaxHashBytes];
  // Our key goes first in the hash we send; checkHash() puts the viewer's first, so a hash
  // reflected back does not match unless the keys are equal.
  hash(localKeyWire.length(), localKeyWire.data(), peerKeyWire.length(), peerKeyWire.data(), h);
  protOut->writeBytes(h, hashBytes());
  protOut->flush();
  sm.stateFn = &SecTypeRA2::checkHash;
  return true;
}

bool SecTypeRA2::checkHash() {
  unsigned char got[kMaxHashBytes];
  readInto(*protIn, got, hashBytes());
  protIn->setCheckpoint();
  unsigned char want[kMaxHashBytes];
  hash(peerKeyWire.length(), peerKeyWire.data(), localKeyWire.length(), localKeyWire.data(), want);
  bool equal = plat::constantTimeEqual(got, want, size_t(hashBytes()));
  plat::secureZero(want, sizeof want);
  if (!equal) throw plat::ProtocolError("Session key mismatch");
  sm.stateFn = verifier ? &SecTypeRA2::verify : nullptr;
  return true;
}

bool SecTypeRA2::verify() {
  // Suspended before the call, so a verifier that answers at once through verified() finds a
  // suspension to lift. Returning false leaves the loop in run().
  conn->suspendMsgs(true);
  verifier->verify(conn, this);
  return false;
}

void SecTypeRA2::verified() {
  sm.stateFn = nullptr;
  conn->suspendMsgs(false);
}

void SecTypeRA2::privateKeyReady(crypto::RsaPrivateKey* key) {
  // Cleared before anything can throw, so the destructor does not cancel an answered request.
  keyGetter = nullptr;
  try {
    localPrivate.copy(*key);
    vlog.debug("Local private key has %d bits", localPrivate.bits());
    localPublic = localPrivate;
    localPublic.write(localKeyWire, false);
    localPublic.write(*plainOut, false);
    if (peerKeyRead) writeNonceMsg();
    plainOut->flush();
  } catch (plat::Exception& e) {
    // This call does not come through run(), so errors go to the connection here and travel on
    // only if handleError() returns true.
    if (conn->handleError(e)) throw;
  }
}

void SecTypeRA2::serialize(rdr::OutStream& os) {
  // Only a finished exchange can be saved: just the two protected streams are written, not the RSA
  // keys or a pending state. unserialize() reads them back in the same order.
  PLAT_ASSERT(!sm.stateFn);
  protIn->serialize(os);
  protOut->serialize(os);
}

void SecTypeRA2::unserialize(rdr::InStream& is, rdr::InStream* in, rdr::OutStream* out) {
  sm.stateFn = nullptr;
  plainIn = in;
  plainOut = out;
  plat::MBuf<unsigned char> none(0, true);
  protIn = std::make_unique<crypto::AesEaxInStream>(plainIn, none);
  protOut = std::make_unique<crypto::AesEaxOutStream>(plainOut, none);
  protIn->unserialize(is);
  protOut->unserialize(is);
}

}  // namespace rfbsec
