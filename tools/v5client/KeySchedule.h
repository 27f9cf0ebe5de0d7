// The viewer's side of the 5.0 key management: the direction secrets and
// the session id derived from the key exchange's shared secret, keying
// material per direction, the handshake digests, the secret ratchets and the
// state of the cipher-control message 22. Pure bookkeeping: the session
// sends and receives the messages this decides on.
//
// The client cookie always comes first in what is derived; on this side the
// own cookie is the client's.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "tools/v5client/Suites.h"

namespace v5client {

using Secret = plat::MBuf<unsigned char>;

Secret secretOf(const void* data, size_t len);
// n bytes from the crypto generator.
Secret randomSecret(int n);

// HKDF over HMAC-SHA-256 or -512 with a salt made of a label and, when
// count >= 0, the count as a big-endian u32.
Secret deriveLabelled(int hashBits, const char* label, int64_t count, const Secret& ikm,
                      const Secret& info, int outLen);

class KeySchedule {
 public:
  enum class Rekey { Idle, SentRequest, SentNotification };

  // What a received message 22 asks the session to do.
  struct Action {
    // Send a notification (sub-type 0, phase 1), with the own cookie when
    // withCookie, switch the outgoing keys and send the digest.
    bool notify = false;
    bool withCookie = false;
    // The peer switched its outgoing keys: the next message is its digest,
    // under the new incoming keys.
    bool expectDigest = false;
  };

  explicit KeySchedule(const SuiteInfo& suite);

  const SuiteInfo& suite() const noexcept { return *suite_; }

  void setCookies(const Secret& clientCookie, const Secret& serverCookie);
  void setTranscript(const Secret& negotiationRecord);
  // Appends `extra` to the transcript and derives both secrets and the
  // session id from `shared`.
  void setSharedSecret(const Secret& shared, const Secret& extra);

  // Keying material of one direction for the stream transport, or with
  // datagram for the connection's media datagram path.
  Secret keyingMaterial(bool outgoing, int length, bool datagram = false) const;
  // This side's digest under the current outgoing keys.
  Secret ownDigest() const;
  // Checks the peer's digest (constant time), then drops the transcript:
  // later digests bind only the cookies. False on a mismatch.
  bool verifyPeerDigest(const unsigned char digest[32]);

  // A renegotiation this side starts: a fresh own cookie, state SentRequest.
  void startRenegotiation();
  // Sub-type 0 from the peer. Throws plat::ProtocolError "bad key exchange
  // sequence" for a combination the state table does not have.
  Action peerKeyNegotiation(bool hasCookie, bool phase1, const unsigned char* cookie);
  // Sub-type 1 from the peer (level already accepted by the session).
  Action peerEncryptionChange(int level);
  // This side's encryption change: the next outgoing keys.
  void ownEncryptionChange(int level);

  void ratchetOutgoing();
  void ratchetIncoming();

  // What tests recompute.
  const Secret& ownCookie() const noexcept { return ownCookie_; }
  const Secret& peerCookie() const noexcept { return peerCookie_; }
  const Secret& incomingCookie() const noexcept { return incomingCookie_; }
  const Secret& transcript() const noexcept { return transcript_; }
  const Secret& outgoingSecret() const noexcept { return outgoingSecret_; }
  const Secret& incomingSecret() const noexcept { return incomingSecret_; }
  const Secret& sessionId() const noexcept { return sessionId_; }
  uint32_t outgoingKeyCount() const noexcept { return outgoingCount_; }
  uint32_t incomingKeyCount() const noexcept { return incomingCount_; }
  int outgoingLevel() const noexcept { return outgoingLevel_; }
  int incomingLevel() const noexcept { return incomingLevel_; }
  bool initialKeys() const noexcept { return initial_; }
  Rekey rekeyState() const noexcept { return rekey_; }
  // Tests drive the counters to their limit.
  void setKeyCounts(uint32_t outgoing, uint32_t incoming) noexcept {
    outgoingCount_ = outgoing;
    incomingCount_ = incoming;
  }

  // The cookie pairs (client cookie first) with this side's cookie as own
  // or as last used for the incoming direction.
  Secret ownPair() const;
  Secret incomingPair() const;

 private:
  const SuiteInfo* suite_;
  Secret ownCookie_;
  Secret peerCookie_;
  Secret incomingCookie_;
  Secret transcript_;
  Secret outgoingSecret_;
  Secret incomingSecret_;
  Secret sessionId_;
  uint32_t outgoingCount_ = 0;
  uint32_t incomingCount_ = 0;
  int outgoingLevel_ = 1;
  int incomingLevel_ = 1;
  bool initial_ = true;
  Rekey rekey_ = Rekey::SentNotification;
};

}  // namespace v5client
