// The viewer's key schedule against values recomputed here from HMAC alone
// (the tests' own HKDF, checked against RFC 5869), and its message 22 state
// table.
#include "tools/v5client/KeySchedule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/refviewer/ViewerError.h"
#include "tools/v5client/Derive_test.h"

namespace v5client {
namespace {

using namespace derive;

Bytes of(const Secret& s) {
  return Bytes(s.data(), s.data() + s.length());
}

Secret sec(const Bytes& b) {
  return secretOf(b.data(), b.size());
}

// Reads two digits per byte, so "3cb2" gives 3c, b2; an odd last digit is dropped by the loop
// bound.
Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The other tests take their expected values from this hkdf helper, so it is first held against a
// published vector. Its arguments are hash bits, salt, input key, info and output length.
TEST(V5KeySchedule, TheTestsOwnHkdfMatchesRfc5869) {
  Bytes okm = hkdf(256, hex("000102030405060708090a0b0c"), Bytes(22, 0x0b),
                   hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b8"
                     "87185865"));
}

// Counts upwards from `first`, so filled(32, 101) holds 101 to 132. Different starting values keep
// the inputs distinct, and a swapped pair of cookies would change the expected bytes.
Bytes filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(first + i);
  return b;
}

// A schedule taken through the setup calls in their required order, yet still on its initial keys
// and waiting for the server's notification. `keys` is declared last, after the suite and the
// buffers that the constructor body passes to it. The id must be one that findSuite knows, since
// the result is dereferenced at once.
struct Fixture {
  explicit Fixture(uint16_t id) : suite(*findSuite(id)), keys(suite) {
    keys.setCookies(sec(client), sec(server));
    keys.setTranscript(sec(record));
    keys.setSharedSecret(sec(shared), sec(extra));
  }
  const SuiteInfo& suite;
  Bytes client = filled(32, 1), server = filled(32, 101), record = text("negotiation"),
        shared = filled(48, 200), extra = text("exchange");
  KeySchedule keys;
};

TEST(V5KeySchedule, SecretsKeysAndDigestsAreTheHkdfChainOfTheCookiesAndTranscript) {
  for (uint16_t id : {0x0202, 0x0303}) {
    SCOPED_TRACE(id);
    Fixture f(id);
    // The hash size is written out here instead of being read from the suite, so a wrong size in
    // the suite's entry would fail the test.
    int bits = id == 0x0303 ? 512 : 256;
    Bytes pair = cat({f.client, f.server});
    Bytes secret = hkdf(bits, text("WqnPrimeKernelZ"), f.shared, pair, 48);
    // The session id hangs off the derived secret, not off the shared one, so an error in the
    // first step shows up here too.
    Bytes sessionId = hkdf(bits, text("WqnTicketTag"), secret, pair, 32);
    EXPECT_EQ(of(f.keys.outgoingSecret()), secret);
    EXPECT_EQ(of(f.keys.incomingSecret()), secret);
    EXPECT_EQ(of(f.keys.sessionId()), sessionId);
    EXPECT_EQ(of(f.keys.transcript()), cat({f.record, f.extra}));

    // The viewer sends under the A labels, the server under the B labels.
    EXPECT_EQ(of(f.keys.keyingMaterial(true, 28)),
              hkdf(bits, cat({text("WqnPeerAWorkBytesStream"), be32(0)}), secret,
                   cat({pair, sessionId}), 28));
    // Keying material ends its info with the session id; a digest ends it with the transcript
    // instead, the record first and then the extra bytes.
    EXPECT_EQ(of(f.keys.ownDigest()), hkdf(bits, cat({text("WqnPeerASealTag"), be32(0)}), secret,
                                           cat({pair, f.record, f.extra}), 32));
    // The media datagram path has labels of its own.
    EXPECT_EQ(of(f.keys.keyingMaterial(true, 28, true)),
              hkdf(bits, cat({text("WqnPeerAPacketWorkByteStream"), be32(0)}), secret,
                   cat({pair, sessionId}), 28));

    // Before the server's notification the incoming cookie is not yet the
    // viewer's: the notification sets it.
    f.keys.peerKeyNegotiation(false, true, nullptr);
    EXPECT_EQ(of(f.keys.keyingMaterial(false, 44)),
              hkdf(bits, cat({text("WqnPeerBWorkBytesStream"), be32(0)}), secret,
                   cat({pair, sessionId}), 44));
    EXPECT_EQ(of(f.keys.keyingMaterial(false, 44, true)),
              hkdf(bits, cat({text("WqnPeerBPacketWorkByteStream"), be32(0)}), secret,
                   cat({pair, sessionId}), 44));
    Bytes serverDigest = hkdf(bits, cat({text("WqnPeerBSealTag"), be32(0)}), secret,
                              cat({pair, f.record, f.extra}), 32);
    // The viewer's own digest is not the server's.
    EXPECT_NE(of(f.keys.ownDigest()), serverDigest);
    // This call changes state: it clears the initial flag and empties the transcript, which the
    // checks after it rely on.
    EXPECT_TRUE(f.keys.verifyPeerDigest(serverDigest.data()));
    EXPECT_FALSE(f.keys.initialKeys());
    // The transcript is bound once only.
    EXPECT_EQ(f.keys.transcript().length(), 0);
    // Count and secret are still those of the first digest, so the missing transcript alone
    // accounts for the new value.
    EXPECT_EQ(of(f.keys.ownDigest()),
              hkdf(bits, cat({text("WqnPeerASealTag"), be32(0)}), secret, pair, 32));
  }
}

TEST(V5KeySchedule, AWrongDigestIsRefusedAndKeepsTheKeysInitial) {
  Fixture f(0x0202);
  f.keys.peerKeyNegotiation(false, true, nullptr);
  // The viewer's own digest has the right length, secret, count and cookies, and differs from the
  // expected one by its label alone. A digest echoed back must therefore fail.
  Bytes wrong = of(f.keys.ownDigest());
  EXPECT_FALSE(f.keys.verifyPeerDigest(wrong.data()));
  EXPECT_TRUE(f.keys.initialKeys());
}

// Brings a fixture to established keys.
void establish(Fixture& f) {
  // The notification has to come first: it copies the own cookie into the incoming pair, which the
  // digest below is computed over.
  f.keys.peerKeyNegotiation(false, true, nullptr);
  Bytes pair = cat({f.client, f.server});
  Bytes secret = of(f.keys.incomingSecret());
  // Hash size 256 is fixed here, so this helper suits only fixtures whose suite uses that size.
  Bytes digest = hkdf(256, cat({text("WqnPeerBSealTag"), be32(0)}), secret,
                      cat({pair, f.record, f.extra}), 32);
  ASSERT_TRUE(f.keys.verifyPeerDigest(digest.data()));
}

TEST(V5KeySchedule, RenegotiationRatchetsBothSecretsWithTheNewCookies) {
  Fixture f(0x0202);
  establish(f);
  // Saved now because the ratchet overwrites the secret, and the expected value needs the old one
  // as its input key.
  Bytes oldSecret = of(f.keys.outgoingSecret());
  Bytes sessionId = of(f.keys.sessionId());
  f.keys.startRenegotiation();
  Bytes ownCookie = of(f.keys.ownCookie());
  EXPECT_NE(ownCookie, f.client);
  Bytes serverCookie = filled(32, 50);
  KeySchedule::Action a = f.keys.peerKeyNegotiation(true, true, serverCookie.data());
  EXPECT_TRUE(a.notify);
  // No cookie goes with this notification, since the own cookie was already drawn when the
  // renegotiation started.
  EXPECT_FALSE(a.withCookie);
  EXPECT_TRUE(a.expectDigest);
  EXPECT_EQ(f.keys.rekeyState(), KeySchedule::Rekey::Idle);
  Bytes pair = cat({ownCookie, serverCookie});
  // One value serves both directions: they held the same secret before, and this answer ratchets
  // both with the same cookie pair.
  Bytes ratcheted = hkdf(256, text("WqnPrimeKernelZ"), oldSecret, cat({pair, sessionId}), 48);
  EXPECT_EQ(of(f.keys.outgoingSecret()), ratcheted);
  EXPECT_EQ(of(f.keys.incomingSecret()), ratcheted);
  EXPECT_EQ(of(f.keys.incomingCookie()), ownCookie);

  // The server asks: the viewer answers with a fresh cookie of its own.
  Bytes request = filled(32, 77);
  a = f.keys.peerKeyNegotiation(true, false, request.data());
  EXPECT_TRUE(a.notify && a.withCookie);
  EXPECT_FALSE(a.expectDigest);
  EXPECT_EQ(f.keys.rekeyState(), KeySchedule::Rekey::SentNotification);
  Bytes second = of(f.keys.ownCookie());
  // Only the outgoing secret has moved at this point. The incoming one is still `ratcheted`, which
  // is why the last check starts from that same value.
  EXPECT_EQ(of(f.keys.outgoingSecret()),
            hkdf(256, text("WqnPrimeKernelZ"), ratcheted, cat({second, request, sessionId}), 48));
  // Its final notification ratchets the incoming side with the new pair.
  a = f.keys.peerKeyNegotiation(false, true, nullptr);
  EXPECT_TRUE(a.expectDigest);
  EXPECT_EQ(of(f.keys.incomingSecret()),
            hkdf(256, text("WqnPrimeKernelZ"), ratcheted, cat({second, request, sessionId}), 48));
}

TEST(V5KeySchedule, KeyNegotiationsOutsideTheStateTableAreRefused) {
  struct Case {
    const char* name;
    bool rekeyFirst;  // the viewer has asked for new keys
    bool cookie;
    bool phase1;
    bool ok;
  } cases[] = {
      {"answer without a request", false, true, true, false},
      {"no cookie, phase 0", false, false, false, false},
      {"final notification while idle", false, false, true, false},
      {"request while idle", false, true, false, true},
      {"answer to the request", true, true, true, true},
      {"simultaneous request", true, true, false, true},
      {"final notification while asking", true, false, true, false},
  };
  Bytes cookie = filled(32, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(0x0202);
    // Each row gets a new fixture, because even a refused message may already have replaced the
    // stored peer cookie.
    establish(f);
    if (c.rekeyFirst) f.keys.startRenegotiation();
    if (c.ok)
      EXPECT_NO_THROW(f.keys.peerKeyNegotiation(c.cookie, c.phase1, cookie.data()));
    else
      EXPECT_THROW(f.keys.peerKeyNegotiation(c.cookie, c.phase1, cookie.data()),
                   refviewer::ViewerError);
  }
}

TEST(V5KeySchedule, EncryptionChangesNeedEstablishedKeysAndNeverReuseAKeyCount) {
  Fixture f(0x0204);
  // A new fixture is still on its initial keys, so the change is refused before any count is
  // touched.
  EXPECT_THROW(f.keys.peerEncryptionChange(2), refviewer::ViewerError);
  establish(f);
  Bytes before = of(f.keys.keyingMaterial(false, 80));
  // Level 1 is also the starting level, so the new keys come from the count going from 0 to 1 and
  // not from a change of level.
  f.keys.peerEncryptionChange(1);
  EXPECT_EQ(f.keys.incomingKeyCount(), 1u);
  EXPECT_NE(of(f.keys.keyingMaterial(false, 80)), before);

  // Outgoing starts one below the limit: the first change reaches 0xFFFFFFFF and the second is
  // refused. Incoming starts at the limit, so its first change is refused.
  f.keys.setKeyCounts(0xFFFFFFFEu, 0xFFFFFFFFu);
  f.keys.ownEncryptionChange(2);
  EXPECT_EQ(f.keys.outgoingLevel(), 2);
  // The own side's overrun is a caller's error and throws std::logic_error, while the peer's is
  // reported as a ViewerError.
  EXPECT_THROW(f.keys.ownEncryptionChange(2), std::logic_error);
  EXPECT_THROW(f.keys.peerEncryptionChange(2), refviewer::ViewerError);
}

}  // namespace
}  // namespace v5client
