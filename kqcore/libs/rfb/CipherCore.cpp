/*
 * Runs key agreement state for one end of a connection: it turns a shared secret into one secret
 * per direction, derives keying material and digests from them, and reads and writes the message
 * that switches keys. Set-up runs setCookies, then setSharedSecret, then completeKeyExchange,
 * which sends a notification, tells the owner to switch and sends a digest. Incoming bodies go to
 * processMsg until expectsDigest turns true; the next one then belongs to verifyDigest. Each
 * direction has its own secret and key count, while the cookies and session id are shared inputs,
 * so both ends must change them at the same points in the message order.
 */
#include "kqcore/libs/rfb/CipherCore.h"

#include <cstring>

#include "kqcore/base/crypto/KeySignature.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/MsgWriter.h"

namespace rfb {

namespace {

plat::LogSrc vlog("CipherCore");

constexpr const char kPrimeSalt[] = "WqnPrimeKernelZ";
constexpr const char kTicketSalt[] = "WqnTicketTag";

enum SubType { kKeyNegotiation = 0, kEncryptionChange = 1, kDigest = 2 };

void readExact(rdr::InStream& is, unsigned char* buf, int n) {
  // readBytes may hand back a pointer other than buf, so the bytes are copied only when they are
  // not already in place.
  const uint8_t* p = is.readBytes(buf, n);
  if (p != buf) std::memcpy(buf, p, size_t(n));
}

// The label's bytes followed by the count as a big-endian U32.
plat::MBuf<unsigned char> countedLabel(const char* label, uint32_t count) {
  // For "WqnPeerBSealTag" (15 bytes) and count 1 the result is 19 bytes ending in 00 00 00 01. A
  // new count therefore gives a new salt, and new keys, from an unchanged secret.
  int len = int(std::strlen(label));
  plat::MBuf<unsigned char> out(len + 4, true);
  std::memcpy(out.data(), label, size_t(len));
  for (int i = 0; i < 4; i++) out[len + i] = uint8_t(count >> (24 - 8 * i));
  return out;
}

plat::MBuf<unsigned char> concat(const plat::MBuf<unsigned char>& a,
                                 const plat::MBuf<unsigned char>& b) {
  plat::MBuf<unsigned char> out(a.length() + b.length(), true);
  // An empty input is skipped, so memcpy is not called with the data pointer of a buffer that
  // holds nothing.
  if (a.length()) std::memcpy(out.data(), a.data(), size_t(a.length()));
  if (b.length()) std::memcpy(out.data() + a.length(), b.data(), size_t(b.length()));
  return out;
}

}  // namespace

CipherCore::CipherCore(CipherSuite s, int sd, CipherCoreCallback* cb)
    : suite(s), hashBits(cipherSuiteHashBits(s)), side(sd), callback(cb) {}

CipherCore::~CipherCore() = default;

// Call this before setSharedSecret, which mixes in both cookies and appends to the transcript
// stored here.
void CipherCore::setCookies(const plat::MBuf<unsigned char>& own,
                            const plat::MBuf<unsigned char>& peer,
                            const plat::MBuf<unsigned char>& t) {
  ownCookie.assign(own);
  peerCookie.assign(peer);
  transcript.assign(t);
}

// The server puts the peer's cookie first and the client its own, so both ends build the same
// bytes. The incoming form uses the cookie saved when the peer last switched keys, because
// ownCookie may already be renewed while the peer still sends under the old one.
plat::MBuf<unsigned char> CipherCore::cookiePair(bool incoming) const {
  const plat::MBuf<unsigned char>& mine = incoming ? incomingCookie : ownCookie;
  return side == 1 ? concat(peerCookie, mine) : concat(mine, peerCookie);
}

void CipherCore::setSharedSecret(const plat::MBuf<unsigned char>& secret,
                                 const plat::MBuf<unsigned char>& extra) {
  transcript = concat(transcript, extra);
  plat::MBuf<unsigned char> pair = cookiePair(false);
  // The sizeof less one leaves out the terminating NUL, so 15 salt bytes are used here. Both ends
  // must feed identical bytes.
  outgoingSecret = crypto::hkdf(hashBits, kSecretLen, int(sizeof kPrimeSalt) - 1, kPrimeSalt,
                                secret.length(), secret.data(), pair.length(), pair.data());
  // Both directions start from the same secret; the labels in deriveKeyingMaterial and digest keep
  // their outputs apart. From here on each secret is ratcheted separately.
  incomingSecret.assign(outgoingSecret);
  // The session id comes from the first secret and stays the same through later renegotiations,
  // where ratchet mixes it in.
  sessionId =
      crypto::hkdf(hashBits, kDigestLen, int(sizeof kTicketSalt) - 1, kTicketSalt,
                   outgoingSecret.length(), outgoingSecret.data(), pair.length(), pair.data());
  vlog.debug("Established unauthenticated shared secret, session id = %s",
             plat::binToHex(sessionId.length(), sessionId.data()).c_str());
}

void CipherCore::deriveKeyingMaterial(plat::MBuf<unsigned char>& out, int length, bool incoming,
                                      bool stream) const {
  // The client's direction is the server's incoming one.
  bool clientDirection = incoming == (side == 1);
  const char* label =
      stream ? (clientDirection ? "WqnPeerAWorkBytesStream" : "WqnPeerBWorkBytesStream")
             : (clientDirection ? "WqnPeerAPacketWorkByteStream" : "WqnPeerBPacketWorkByteStream");
  plat::MBuf<unsigned char> salt =
      countedLabel(label, incoming ? incomingKeyCount : outgoingKeyCount);
  plat::MBuf<unsigned char> info = concat(cookiePair(incoming), sessionId);
  const plat::MBuf<unsigned char>& secret = incoming ? incomingSecret : outgoingSecret;
  out = crypto::hkdf(hashBits, length, salt.length(), salt.data(), secret.length(), secret.data(),
                     info.length(), info.data());
  out.setWipe(true);
}

// own: this side's digest; else the one expected from the peer.
plat::MBuf<unsigned char> CipherCore::digest(bool own) const {
  // The label names the side that produces the digest: a server computing its own and a client
  // computing the expected one both get true here.
  bool serverLabel = own == (side == 1);
  plat::MBuf<unsigned char> salt = countedLabel(serverLabel ? "WqnPeerBSealTag" : "WqnPeerASealTag",
                                                own ? outgoingKeyCount : incomingKeyCount);
  // The sender uses its current cookie and the receiver its saved incoming one, so incomingCookie
  // must be updated before the peer's digest is checked.
  plat::MBuf<unsigned char> info = concat(cookiePair(!own), transcript);
  const plat::MBuf<unsigned char>& secret = own ? outgoingSecret : incomingSecret;
  return crypto::hkdf(hashBits, kDigestLen, salt.length(), salt.data(), secret.length(),
                      secret.data(), info.length(), info.data());
}

// Phase 0 asks for a renegotiation and phase 1 announces that the sender's next bytes use new
// keys. The cookie, when there is one, comes last, and the flag byte tells the reader whether to
// expect it.
void CipherCore::writeNotification(const plat::MBuf<unsigned char>* cookie, int phase, bool flush) {
  MsgWriter* w = callback->getWriter();
  rdr::OutStream* os = w->startMsg(kMsgType);
  os->writeU8(kKeyNegotiation);
  os->writeU8(cookie ? 1 : 0);
  os->writeU8(uint8_t(phase));
  if (cookie) os->writeBytes(cookie->data(), kCookieLen);
  w->endMsg(flush);
}

void CipherCore::writeDigest(bool flush) {
  if (initialCookies)
    vlog.debug(
        "Sending key establishment notification - changing outgoing encryption "
        "(algorithm: %s)",
        recordCipherName(suite, outgoingLevel).c_str());
  plat::MBuf<unsigned char> d = digest(true);
  MsgWriter* w = callback->getWriter();
  rdr::OutStream* os = w->startMsg(kMsgType);
  os->writeU8(kDigest);
  os->writeBytes(d.data(), kDigestLen);
  w->endMsg(flush);
}

// The order is fixed: the notification still leaves under the old keys, the callback switches, and
// the digest is the first message under the new ones. A caller that ratchets must do so before
// this call, because the digest already uses the outgoing secret.
void CipherCore::completeKeyExchange(const plat::MBuf<unsigned char>* cookie) {
  writeNotification(cookie, 1, false);
  callback->outgoingKeysChanged();
  writeDigest(true);
}

// Replaces only ownCookie. incomingCookie keeps the former value until the peer's phase 1
// notification shows that it has switched.
void CipherCore::newOwnCookie() {
  crypto::RandomStream rs;
  const uint8_t* p = rs.readBytes(ownCookie.data(), kCookieLen);
  if (p != ownCookie.data()) std::memcpy(ownCookie.data(), p, kCookieLen);
}

void CipherCore::initiateRenegotiation() {
  // The state starts as SENT_NF2_OR_LF, so this also rules out a renegotiation before the peer's
  // first notification has arrived.
  PLAT_ASSERT(!inKeyNegotiation());
  vlog.debug("Initiating key renegotiation");
  newOwnCookie();
  rekeyState = SENT_NF1;
  writeNotification(&ownCookie, 0, true);
}

// The old secret is the input key and the current cookies are the fresh part, so the cookies must
// be updated first. The count can restart at 0 because the secret it is combined with is new.
void CipherCore::ratchet(plat::MBuf<unsigned char>& secret, uint32_t& count, bool incoming) {
  plat::MBuf<unsigned char> info = concat(cookiePair(incoming), sessionId);
  secret = crypto::hkdf(hashBits, kSecretLen, int(sizeof kPrimeSalt) - 1, kPrimeSalt,
                        secret.length(), secret.data(), info.length(), info.data());
  count = 0;
}

void CipherCore::refreshOutgoingSecret() {
  ratchet(outgoingSecret, outgoingKeyCount, false);
}

void CipherCore::refreshIncomingSecret() {
  ratchet(incomingSecret, incomingKeyCount, true);
}

int CipherCore::processMsg(rdr::InStream& is) {
  int subType = is.readU8();
  if (subType == kEncryptionChange) {
    int level = is.readU8();
    // Until the first digest has been verified, the peer may not change levels.
    if (initialCookies) throw plat::ProtocolError("cipher not established");
    callback->checkIncomingLevel(level);
    // Going past the last value would wrap the count to 0 and repeat the salts, and so the keys,
    // already used with this secret.
    if (incomingKeyCount == 0xFFFFFFFFu) throw plat::ProtocolError("re-key needed");
    incomingKeyCount++;
    if (level == incomingLevel)
      vlog.debug("Received key refresh notification - changing incoming keys");
    else
      vlog.debug(
          "Received encryption change notification - changing incoming encryption "
          "(algorithm: %s)",
          recordCipherName(suite, level).c_str());
    incomingLevel = level;
    expectDigest = true;
    return subType;
  }
  if (subType != kKeyNegotiation) throw plat::ProtocolError("invalid subtype");

  int flag = is.readU8();
  int phase = is.readU8();
  // A phase 1 notification is followed by a digest, so the caller must pass the next message to
  // verifyDigest.
  expectDigest = phase != 0;
  // The cookie is stored before the branches below because their ratchets mix it in.
  if (flag) readExact(is, peerCookie.data(), kCookieLen);
  // The peer decides the order of these messages: a wrong one closes the
  // connection instead of stopping the server.
  if (initialCookies && rekeyState != SENT_NF2_OR_LF)
    throw plat::ProtocolError("bad key exchange sequence");

  if (rekeyState == IDLE && flag && phase == 0) {
    vlog.debug("Received key renegotiation request 1/2");
    // The peer asked first. Our reply carries a new cookie and switches only the outgoing
    // direction; incoming keys stay until the peer's own phase 1 message.
    newOwnCookie();
    refreshOutgoingSecret();
    completeKeyExchange(&ownCookie);
    rekeyState = SENT_NF2_OR_LF;
  } else if (rekeyState == SENT_NF1 && flag && phase == 1) {
    vlog.debug("Received key renegotiation response - changing incoming keys");
    // The peer has answered and already switched, so both directions move now. The saved cookie is
    // updated first, since refreshIncomingSecret reads it through cookiePair.
    incomingCookie.assign(ownCookie);
    refreshOutgoingSecret();
    refreshIncomingSecret();
    completeKeyExchange(nullptr);
    rekeyState = IDLE;
  } else if (rekeyState == SENT_NF1 && flag && phase == 0) {
    vlog.debug("Received key renegotiation request 1/2 [simultaneous request]");
    // Both requests crossed, so each side already has the other's new cookie. The reply therefore
    // carries none, and incoming keys wait for the peer's switch.
    refreshOutgoingSecret();
    completeKeyExchange(nullptr);
    rekeyState = SENT_NF2_OR_LF;
  } else if (rekeyState == SENT_NF2_OR_LF && !flag && phase == 1) {
    incomingCookie.assign(ownCookie);
    if (initialCookies) {
      vlog.debug(
          "Received key establishment notification - changing incoming encryption "
          "(algorithm: %s)",
          recordCipherName(suite, incomingLevel).c_str());
    } else {
      vlog.debug("Received key renegotiation request 2/2 - changing incoming keys");
      // During establishment this step is skipped, since setSharedSecret has already set the
      // incoming secret and no ratchet is due.
      refreshIncomingSecret();
    }
    rekeyState = IDLE;
  } else {
    throw plat::ProtocolError("bad key exchange sequence");
  }
  return subType;
}

void CipherCore::verifyDigest(rdr::InStream& is, int peerKeyLen, const unsigned char* peerKey) {
  if (is.readU8() != kDigest) throw plat::ProtocolError("digest message required");
  unsigned char got[kDigestLen];
  readExact(is, got, kDigestLen);
  // The expected digest is computed before the transcript is cleared. An end must also have sent
  // its own first digest by then, or that digest would lack the transcript the peer still
  // includes.
  plat::MBuf<unsigned char> want = digest(false);
  transcript.clear();
  bool equal = plat::constantTimeEqual(got, want.data(), kDigestLen);
  if (!equal) throw plat::ProtocolError("security failure (digest mismatch)");
  callback->peerIdEstablished(kDigestLen, got);
  if (initialCookies) {
    plat::String who("<anonymous>");
    if (peerKeyLen > 0) who = plat::String(crypto::KeySignature(peerKeyLen, peerKey).text());
    vlog.debug("Established authentication for shared secret, peer id = %s", who.c_str());
  }
  initialCookies = false;
  expectDigest = false;
}

void CipherCore::sendEncryptionChange(int level) {
  if (outgoingKeyCount == 0xFFFFFFFFu) throw plat::ProtocolError("re-key needed");
  // The count moves even when the level stays the same, which makes such a call a plain key
  // refresh. The change message goes out before the callback switches keys, and the digest after
  // it uses the new count.
  outgoingKeyCount++;
  vlog.debug(
      "Sending encryption change notification - changing outgoing encryption "
      "(algorithm: %s)",
      recordCipherName(suite, level).c_str());
  outgoingLevel = level;
  MsgWriter* w = callback->getWriter();
  rdr::OutStream* os = w->startMsg(kMsgType);
  os->writeU8(kEncryptionChange);
  os->writeU8(uint8_t(level));
  w->endMsg(false);
  callback->outgoingKeysChanged();
  writeDigest(false);
}

void CipherCore::serialize(rdr::OutStream& os) const {
  // Once establishment is over the transcript is empty, so it need not be written. Suite and side
  // are not written either: the receiving core must be constructed with the same ones. The field
  // order must match unserialize.
  PLAT_ASSERT(!initialCookies);
  os.writeBytes(ownCookie.data(), kCookieLen);
  os.writeBytes(peerCookie.data(), kCookieLen);
  os.writeBytes(incomingCookie.data(), kCookieLen);
  os.writeU8(expectDigest ? 1 : 0);
  os.writeU8(rekeyState);
  os.writeBytes(incomingSecret.data(), kSecretLen);
  os.writeBytes(outgoingSecret.data(), kSecretLen);
  os.writeU8(uint8_t(incomingLevel));
  os.writeU8(uint8_t(outgoingLevel));
  os.writeU32(incomingKeyCount);
  os.writeU32(outgoingKeyCount);
  os.writeBytes(sessionId.data(), kDigestLen);
}

void CipherCore::unserialize(rdr::InStream& is) {
  initialCookies = false;
  ownCookie.resize(kCookieLen);
  peerCookie.resize(kCookieLen);
  incomingCookie.resize(kCookieLen);
  readExact(is, ownCookie.data(), kCookieLen);
  readExact(is, peerCookie.data(), kCookieLen);
  readExact(is, incomingCookie.data(), kCookieLen);
  expectDigest = is.readU8() != 0;
  int state = is.readU8();
  // The byte is checked before the cast, so rekeyState holds one of the three defined states.
  if (state > SENT_NF2_OR_LF) throw plat::ProtocolError("bad key exchange state %d", state);
  rekeyState = RekeyState(state);
  incomingSecret.resize(kSecretLen);
  outgoingSecret.resize(kSecretLen);
  readExact(is, incomingSecret.data(), kSecretLen);
  readExact(is, outgoingSecret.data(), kSecretLen);
  incomingLevel = is.readU8();
  outgoingLevel = is.readU8();
  incomingKeyCount = is.readU32();
  outgoingKeyCount = is.readU32();
  sessionId.resize(kDigestLen);
  readExact(is, sessionId.data(), kDigestLen);
  transcript.clear();
}

}  // namespace rfb
