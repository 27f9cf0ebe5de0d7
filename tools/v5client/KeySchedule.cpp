/*
 * Derives one client connection's secrets by chaining HKDF calls and tracks how far each direction
 * has moved through re-keying. Cookies and transcript are set first, because setSharedSecret mixes
 * the cookies into both direction secrets and the session id. Later derivations read the current
 * secret, cookie pair and count of their direction, so the order of ratchets, encryption changes
 * and digests decides the bytes. The methods for received key messages update that state and
 * return an Action, which the caller carries out.
 */
#include "tools/v5client/KeySchedule.h"

#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/String.h"
#include "tools/refviewer/ViewerError.h"

namespace v5client {

namespace {

constexpr int kScheduleCookieBytes = 32;
constexpr int kSecretBytes = 48;
constexpr int kSessionIdBytes = 32;

Secret concat(const Secret& a, const Secret& b) {
  Secret out(a.length() + b.length(), true);
  if (a.length()) std::memcpy(out.data(), a.data(), size_t(a.length()));
  if (b.length()) std::memcpy(out.data() + a.length(), b.data(), size_t(b.length()));
  return out;
}

}  // namespace

Secret secretOf(const void* data, size_t len) {
  return Secret(static_cast<const unsigned char*>(data), int(len), true);
}

Secret randomSecret(int n) {
  Secret out(n, true);
  crypto::RandomStream rs;
  // Any length: the stream splits it into blocks itself.
  const uint8_t* p = rs.readBytes(out.data(), n);
  // readBytes may return a pointer other than the buffer it was given; only then do the bytes need
  // copying.
  if (p != out.data()) std::memcpy(out.data(), p, size_t(n));
  return out;
}

Secret deriveLabelled(int hashBits, const char* label, int64_t count, const Secret& ikm,
                      const Secret& info, int outLen) {
  size_t n = strlen(label);
  // Count 0 still adds four zero bytes, so it gives another salt than -1, which adds none: the 12
  // bytes of "WqnTicketTag" stay 12 with -1 and become 16 with a count.
  Secret salt(int(n) + (count >= 0 ? 4 : 0), true);
  std::memcpy(salt.data(), label, n);
  if (count >= 0)
    for (int i = 0; i < 4; i++) salt[int(n) + i] = uint8_t(uint32_t(count) >> (24 - 8 * i));
  return crypto::hkdf(hashBits, outLen, salt.length(), salt.data(), ikm.length(), ikm.data(),
                      info.length(), info.data());
}

// Only a pointer to the suite is kept, so the suite must outlive this object.
KeySchedule::KeySchedule(const SuiteInfo& suite)
    : suite_(&suite),
      ownCookie_(kScheduleCookieBytes, true),
      peerCookie_(kScheduleCookieBytes, true),
      incomingCookie_(kScheduleCookieBytes, true),
      transcript_(0, true),
      outgoingSecret_(0, true),
      incomingSecret_(0, true),
      sessionId_(0, true) {}

void KeySchedule::setCookies(const Secret& clientCookie, const Secret& serverCookie) {
  // incomingCookie_ is not set here; it takes the own cookie when the peer's notification arrives.
  ownCookie_ = clientCookie;
  peerCookie_ = serverCookie;
}

void KeySchedule::setTranscript(const Secret& record) {
  transcript_ = record;
}

Secret KeySchedule::ownPair() const {
  return concat(ownCookie_, peerCookie_);
}

Secret KeySchedule::incomingPair() const {
  return concat(incomingCookie_, peerCookie_);
}

void KeySchedule::setSharedSecret(const Secret& shared, const Secret& extra) {
  transcript_ = concat(transcript_, extra);
  int bits = suite_->hashBits;
  outgoingSecret_ = deriveLabelled(bits, "WqnPrimeKernelZ", -1, shared, ownPair(), kSecretBytes);
  // Both directions start from one secret; until a ratchet separates them, the A and B labels keep
  // their keys apart.
  incomingSecret_ = outgoingSecret_;
  // Ratchets mix this id in but do not derive it again, so it stays the same across
  // renegotiations.
  sessionId_ =
      deriveLabelled(bits, "WqnTicketTag", -1, outgoingSecret_, ownPair(), kSessionIdBytes);
}

Secret KeySchedule::keyingMaterial(bool outgoing, int length, bool datagram) const {
  // The client's sending direction has the A label.
  if (outgoing)
    return deriveLabelled(suite_->hashBits,
                          datagram ? "WqnPeerAPacketWorkByteStream" : "WqnPeerAWorkBytesStream",
                          outgoingCount_, outgoingSecret_, concat(ownPair(), sessionId_), length);
  return deriveLabelled(
      suite_->hashBits, datagram ? "WqnPeerBPacketWorkByteStream" : "WqnPeerBWorkBytesStream",
      incomingCount_, incomingSecret_, concat(incomingPair(), sessionId_), length);
}

Secret KeySchedule::ownDigest() const {
  return deriveLabelled(suite_->hashBits, "WqnPeerASealTag", outgoingCount_, outgoingSecret_,
                        concat(ownPair(), transcript_), 32);
}

bool KeySchedule::verifyPeerDigest(const unsigned char digest[32]) {
  Secret expected = deriveLabelled(suite_->hashBits, "WqnPeerBSealTag", incomingCount_,
                                   incomingSecret_, concat(incomingPair(), transcript_), 32);
  // The transcript goes only after `expected` was computed from it, and it goes on a mismatch too.
  transcript_ = Secret(0, true);
  bool same = plat::constantTimeEqual(expected.data(), digest, 32);
  if (same) initial_ = false;
  return same;
}

void KeySchedule::startRenegotiation() {
  if (rekey_ != Rekey::Idle) throw std::logic_error("a key negotiation is already open");
  ownCookie_ = randomSecret(kScheduleCookieBytes);
  rekey_ = Rekey::SentRequest;
}

KeySchedule::Action KeySchedule::peerKeyNegotiation(bool hasCookie, bool phase1,
                                                    const unsigned char* cookie) {
  // Stored before the state is handled, because the ratchets below read the peer cookie through
  // both pairs.
  if (hasCookie) peerCookie_ = secretOf(cookie, kScheduleCookieBytes);
  if (initial_ && rekey_ != Rekey::SentNotification)
    refviewer::protocolError("key negotiation before the keys were established");
  Action a;
  a.expectDigest = phase1;
  if (rekey_ == Rekey::Idle && hasCookie && !phase1) {
    // The fresh cookie must be drawn before the outgoing ratchet, which mixes it in. The incoming
    // side waits for the peer's final notification.
    ownCookie_ = randomSecret(kScheduleCookieBytes);
    ratchetOutgoing();
    a.notify = a.withCookie = true;
    rekey_ = Rekey::SentNotification;
  } else if (rekey_ == Rekey::SentRequest && hasCookie && phase1) {
    // ratchetIncoming reads this cookie, so it is set first.
    incomingCookie_ = ownCookie_;
    ratchetOutgoing();
    ratchetIncoming();
    a.notify = true;
    rekey_ = Rekey::Idle;
  } else if (rekey_ == Rekey::SentRequest && hasCookie && !phase1) {
    // Both sides asked at once. The own cookie was drawn by startRenegotiation, so only the
    // outgoing side moves now.
    ratchetOutgoing();
    a.notify = true;
    rekey_ = Rekey::SentNotification;
  } else if (rekey_ == Rekey::SentNotification && !hasCookie && phase1) {
    incomingCookie_ = ownCookie_;
    // The first notification confirms the keys from setSharedSecret as they are; only later ones
    // ratchet.
    if (!initial_) ratchetIncoming();
    rekey_ = Rekey::Idle;
  } else {
    refviewer::protocolError("bad key exchange sequence (cookie %d, phase %d)", hasCookie, phase1);
  }
  return a;
}

KeySchedule::Action KeySchedule::peerEncryptionChange(int level) {
  if (initial_) refviewer::protocolError("encryption change before the keys were established");
  // One more step would wrap the count to 0 and repeat a salt under the same secret.
  if (incomingCount_ == 0xFFFFFFFFu) refviewer::protocolError("peer must re-key first");
  incomingCount_++;
  incomingLevel_ = level;
  Action a;
  a.expectDigest = true;
  return a;
}

void KeySchedule::ownEncryptionChange(int level) {
  // The key count salts the keying material: it must never repeat.
  if (outgoingCount_ == 0xFFFFFFFFu) throw std::logic_error("re-key needed");
  outgoingCount_++;
  outgoingLevel_ = level;
}

void KeySchedule::ratchetOutgoing() {
  outgoingSecret_ = deriveLabelled(suite_->hashBits, "WqnPrimeKernelZ", -1, outgoingSecret_,
                                   concat(ownPair(), sessionId_), kSecretBytes);
  // Counting can restart because the secret under it has just changed.
  outgoingCount_ = 0;
}

void KeySchedule::ratchetIncoming() {
  incomingSecret_ = deriveLabelled(suite_->hashBits, "WqnPrimeKernelZ", -1, incomingSecret_,
                                   concat(incomingPair(), sessionId_), kSecretBytes);
  incomingCount_ = 0;
}

}  // namespace v5client
