// The RA4 key exchange on its own: the server's half against a viewer
// computed from the primitives, so keys, secret and record are checked by
// an independent computation.
#include "kqcore/libs/rfbsec/CipherRA4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kqcore/base/crypto/PskAttributes.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfbsec/Ra4TestKit_test.h"

namespace rfbsec::ra4test {
namespace {

// Runs one message 23 body through the server's exchange.
bool feed(CipherRA4& kex, CaptureWriter& w, const std::string& body) {
  rdr::MemInStream in(body.data(), int(body.size()));
  return kex.process(&w, in);
}

// Gives acceptance and refusal the same string form, so a table row needs one comparison.
// Exceptions not derived from plat::Exception pass through uncaught.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (plat::Exception& e) {
    return e.str();
  }
  return "no failure";
}

struct Exchange {
  Exchange(int suite, int viewerBits, int serverBits = 2048)
      : keys(serverBits), kex(rfb::CipherSuite(suite), &conn, &keys), viewer(suite, viewerBits) {}

  // The whole exchange, the server key at once.
  void run() {
    // The order matters: nonceMsg encrypts under the key that readServerKeys stored, and msgs[1]
    // exists once the viewer's keys have been processed. The key store must still be immediate, or
    // msgs[0] would not be there to read.
    kex.start(&w);
    viewer.readServerKeys(w.msgs[0].body);
    feed(kex, w, viewer.keysMsg());
    viewer.readServerNonce(w.msgs[1].body);
    feed(kex, w, viewer.nonceMsg());
  }

  // kex is given pointers to conn and keys, so both are declared before it: they are constructed
  // earlier and destroyed later.
  rfb::SConnection conn;
  KeyStore keys;
  CaptureWriter w;
  CipherRA4 kex;
  Ra4Viewer viewer;
};

TEST(CipherRA4, ExchangeMatchesAnIndependentComputation) {
  // The viewer takes its sizes from the suite number: 0x0202 and 0x0204 give 16-byte nonces and a
  // 256-bit hash, 0x0303 and 0x0b03 give 32 bytes and 512 bits. Bit 0x800, set in 0x0b03 alone,
  // selects Curve448, whose values have 56 bytes instead of 32.
  struct Case {
    int suite;
    int viewerBits;
    size_t ecBytes;
  };
  for (const Case& c : {Case{0x0202, 1024, 32}, Case{0x0303, 2048, 32}, Case{0x0b03, 2048, 56},
                        Case{0x0204, 1024, 32}}) {
    SCOPED_TRACE(c.suite);
    Exchange x(c.suite, c.viewerBits);
    x.kex.start(&x.w);
    ASSERT_EQ(x.w.msgs.size(), 1u);
    EXPECT_EQ(x.w.msgs[0].type, 23);
    EXPECT_TRUE(x.w.msgs[0].flushed);
    ASSERT_TRUE(x.viewer.readServerKeys(x.w.msgs[0].body));
    // One length byte precedes the value, which makes 33 bytes for X25519 and 57 for X448.
    EXPECT_EQ(x.viewer.serverEcWire.size(), c.ecBytes + 1);
    // The key store answers with rsaKey(2048), which keeps one key per size, so this call returns
    // the very key the server used.
    EXPECT_TRUE(x.viewer.serverRsa.equals(rsaKey(2048)));

    EXPECT_TRUE(feed(x.kex, x.w, x.viewer.keysMsg()));
    ASSERT_EQ(x.w.msgs.size(), 2u);
    x.viewer.readServerNonce(x.w.msgs[1].body);
    EXPECT_EQ(x.viewer.serverNonce.length(), x.viewer.nonceBytes);
    EXPECT_FALSE(x.kex.finished());

    EXPECT_TRUE(feed(x.kex, x.w, x.viewer.nonceMsg()));
    EXPECT_TRUE(x.kex.finished());
    // The viewer sent its key in compact form, but the server must report it in the standard form
    // that keyWire writes.
    EXPECT_EQ(str(x.kex.getPeerKeyWire()), str(x.viewer.keyWire()));
    Buf secret;
    x.kex.buildSharedSecret(secret);
    EXPECT_EQ(str(secret), str(x.viewer.sharedSecret()));
    EXPECT_EQ(str(x.kex.takeExchangeRecord()), str(x.viewer.exchangeRecord()));
    // The viewer's nonce draws no reply, so the count stays at two.
    EXPECT_EQ(x.w.msgs.size(), 2u);
  }
}

TEST(CipherRA4, ServerKeyArrivingLateSendsBothMessagesInOrder) {
  Exchange x(0x0202, 1024);
  x.keys.immediate = false;
  x.kex.start(&x.w);
  EXPECT_TRUE(x.w.msgs.empty());
  // The viewer's keys do not depend on message 1, so they can be fed early. The server must accept
  // them and hold back its nonce until its own key has gone out.
  EXPECT_TRUE(feed(x.kex, x.w, x.viewer.keysMsg()));
  EXPECT_TRUE(x.w.msgs.empty());
  // Runs the held callback; both messages must come out of this one call, the server's keys first.
  x.keys.deliver();
  ASSERT_EQ(x.w.msgs.size(), 2u);
  ASSERT_TRUE(x.viewer.readServerKeys(x.w.msgs[0].body));
  x.viewer.readServerNonce(x.w.msgs[1].body);
  EXPECT_TRUE(feed(x.kex, x.w, x.viewer.nonceMsg()));
  Buf secret;
  x.kex.buildSharedSecret(secret);
  EXPECT_EQ(str(secret), str(x.viewer.sharedSecret()));
}

TEST(CipherRA4, BadKeySharesAndNoncesAreRefused) {
  // A null text means that the viewer's keys must be accepted. A row without editNonce ends after
  // message 2; in a row with one, message 2 must pass and text applies to message 4.
  struct Case {
    const char* name;
    int suite;
    int viewerBits;
    // Edits the viewer's message 2 or, with nonce, message 4.
    std::function<void(std::string&)> editKeys;
    std::function<void(Ra4Viewer&, std::string&)> editNonce;
    const char* text;
  };
  // Keeps the length byte at index 0 and clears the 32 value bytes after it, so the length check
  // passes. X25519 with an all-zero value yields an all-zero secret, and the refusal has to come
  // from that computation.
  auto lowOrder = [](std::string& m) { std::fill(m.begin() + 1, m.begin() + 33, '\0'); };
  // The two 1536-bit rows differ in the suite alone: 0x0303 refuses that size and 0x0202 takes it.
  const Case cases[] = {
      {"1536-bit key for RA4_256", 0x0303, 1536, nullptr, nullptr, "illegal key size"},
      {"1536-bit key for RA4_128", 0x0202, 1536, nullptr, nullptr, nullptr},
      {"EC value of the other curve", 0x0b03, 2048, [](std::string& m) { m[0] = 32; }, nullptr,
       "Bad length"},
      {"all-zero X25519 value", 0x0202, 1024, lowOrder, nullptr, "Error generating secret key"},
      {"nonce block of the wrong length", 0x0202, 1024, nullptr,
       [](Ra4Viewer&, std::string& m) {
         m = m.substr(0, 2) + m.substr(3);
         m[1]--;
       },
       "bad length"},
      {"nonce of the wrong size", 0x0202, 1024, nullptr,
       [](Ra4Viewer& v, std::string& m) {
         // Properly encrypted under the right key and hash, so decryption succeeds and the size
         // check has to refuse it: 8 bytes where suite 0x0202 uses 16.
         rdr::MemOutStream o;
         unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         v.serverRsa.encryptOaepTo(o, 8, eight, v.hashBits);
         m.assign(reinterpret_cast<const char*>(o.data()), size_t(o.length()));
       },
       "Remote nonce size incorrect"},
      {"nonce under the wrong hash", 0x0303, 2048, nullptr,
       [](Ra4Viewer& v, std::string& m) {
         // The nonce has the right 32 bytes, but suite 0x0303 uses OAEP with the 512-bit hash.
         // Padding made with the 256-bit one must fail to decrypt.
         rdr::MemOutStream o;
         v.serverRsa.encryptOaepTo(o, 32, v.viewerNonce.data(), 256);
         m.assign(reinterpret_cast<const char*>(o.data()), size_t(o.length()));
       },
       "RSA decrypt error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x(c.suite, c.viewerBits);
    x.kex.start(&x.w);
    ASSERT_TRUE(x.viewer.readServerKeys(x.w.msgs[0].body));
    std::string keys = x.viewer.keysMsg();
    if (c.editKeys) c.editKeys(keys);
    std::string got = failure([&] { feed(x.kex, x.w, keys); });
    if (!c.editNonce) {
      if (!c.text)
        EXPECT_EQ(got, "no failure");
      else
        EXPECT_THAT(got, testing::HasSubstr(c.text));
      continue;
    }
    // Without accepted keys there would be no msgs[1] to read below.
    ASSERT_EQ(got, "no failure");
    x.viewer.readServerNonce(x.w.msgs[1].body);
    // This also sets viewerNonce, which the wrong-hash edit encrypts again.
    std::string nonce = x.viewer.nonceMsg();
    c.editNonce(x.viewer, nonce);
    EXPECT_THAT(failure([&] { feed(x.kex, x.w, nonce); }), testing::HasSubstr(c.text));
  }

  // The viewer's nonce before the server could send its key.
  Exchange early(0x0202, 1024);
  early.keys.immediate = false;
  early.kex.start(&early.w);
  EXPECT_TRUE(feed(early.kex, early.w, early.viewer.keysMsg()));
  // The viewer has no server key to encrypt under yet, so 130 filler bytes serve as its message.
  // The expected text is about the order of messages, not about decryption, so the state has to be
  // checked first.
  EXPECT_THAT(failure([&] { feed(early.kex, early.w, std::string(130, '\1')); }),
              testing::HasSubstr("Public key not yet sent"));

  // Nothing more is read once the exchange has finished.
  Exchange done(0x0202, 1024);
  done.run();
  // The body is a well-formed keys message that was accepted earlier in the same exchange, so the
  // refusal can come from the finished state alone.
  EXPECT_THAT(failure([&] { feed(done.kex, done.w, done.viewer.keysMsg()); }),
              testing::HasSubstr("Unexpected SecExchange message"));
}

// Packs the keys into connection flags, the server's key before the viewer's. A null rsaHash is
// passed on as length 0 and a null pointer, which gives flags without a hash of the viewer's key.
io::IoFlag pskFlags(const Buf& serverKey, const Buf& viewerKey, const Buf* rsaHash) {
  plat::StringSet flags;
  crypto::makePskAttributes(flags, serverKey.length(), serverKey.data(), viewerKey.length(),
                            viewerKey.data(), rsaHash ? rsaHash->length() : 0,
                            rsaHash ? rsaHash->data() : nullptr);
  return flags;
}

TEST(CipherRA4, PreSharedKeyHintsAndPeerIdentity) {
  // Different lengths and contents make an exchange of the two keys show up in both the hint and
  // the shared secret.
  Buf serverPsk = buf(std::string(20, 'S')), viewerPsk = buf(std::string(24, 'V'));
  Buf hash(0, true);
  Ra4Viewer viewer(0x0602, 1024);
  Buf wire = viewer.keyWire();
  // The expected peer hash is SHA-256 over the standard wire form of the 1024-bit viewer key, not
  // over the compact form sent in message 2.
  crypto::shaDigest(256, wire.length(), wire.data(), hash, false);
  io::IoFlag flags = pskFlags(serverPsk, viewerPsk, &hash);

  auto entry = [](const char* id, const Buf& data) {
    kqutil::SecNums suites;
    suites.push_back(0x0602);
    return rfb::PskEntry(id, data, suites);
  };
  // pskHint depends on the order of its arguments; the viewer's key comes first in the hint that
  // must match.
  Buf right = CipherRA4::pskHint(viewerPsk, serverPsk);
  Buf swapped = CipherRA4::pskHint(serverPsk, viewerPsk);
  struct Case {
    const char* name;
    std::vector<rfb::PskEntry> entries;
    io::IoFlag flags;
    const char* text;
  };
  // Only entries named pskhash-sha256 count. A wrong hint under another name is ignored, and a
  // right hint under another name does not rescue a wrong one. The short hint is the right value
  // cut to 31 bytes, so a matching prefix is not enough.
  const Case cases[] = {
      {"no entries", {}, flags, nullptr},
      {"matching hint", {entry("pskhash-sha256", right)}, flags, nullptr},
      {"other identity", {entry("something", swapped)}, flags, nullptr},
      {"keys swapped",
       {entry("other", right), entry("pskhash-sha256", swapped)},
       flags,
       "Client hinted at wrong PSK"},
      {"short hint",
       {entry("pskhash-sha256", buf(str(right).substr(0, 31)))},
       flags,
       "Client hinted at wrong PSK"},
      {"no peer RSA hash",
       {entry("pskhash-sha256", right)},
       pskFlags(serverPsk, viewerPsk, nullptr),
       "PSK not available for connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = failure([&] { CipherRA4::checkPskHint(1, c.entries, c.flags); });
    if (c.text)
      EXPECT_THAT(got, testing::HasSubstr(c.text));
    else
      EXPECT_EQ(got, "no failure");
  }

  // The keys go into the shared secret; the viewer's RSA key must hash to
  // the expected value.
  for (bool sameKey : {true, false}) {
    SCOPED_TRACE(sameKey);
    // The flags hold the hash of the 1024-bit key, so the 1536-bit viewer has the wrong identity.
    // Its exchange still completes with the same secret on both sides, and checkPeerIdentity alone
    // refuses it.
    Exchange x(0x0602, sameKey ? 1024 : 1536);
    PskKeys k = CipherRA4::checkPskHint(1, {}, flags);
    // The refused call comes first, so the valid setPsk after it also shows that the cipher
    // remains usable.
    EXPECT_THAT(failure([&] { x.kex.setPsk(buf("short"), k.my, k.peerRsaHash); }),
                testing::HasSubstr("PSK too short"));
    x.kex.setPsk(k.peer, k.my, k.peerRsaHash);
    x.kex.start(&x.w);
    ASSERT_TRUE(x.viewer.readServerKeys(x.w.msgs[0].body));
    ASSERT_TRUE(feed(x.kex, x.w, x.viewer.keysMsg()));
    x.viewer.readServerNonce(x.w.msgs[1].body);
    ASSERT_TRUE(feed(x.kex, x.w, x.viewer.nonceMsg()));
    Buf secret;
    x.kex.buildSharedSecret(secret);
    EXPECT_EQ(str(secret), str(x.viewer.sharedSecret(viewerPsk, serverPsk)));
    if (sameKey) {
      EXPECT_NO_THROW(x.kex.checkPeerIdentity());
    } else {
      try {
        x.kex.checkPeerIdentity();
        // Reached when checkPeerIdentity returns without throwing, which would otherwise let the
        // test pass.
        ADD_FAILURE() << "other key accepted";
      } catch (rfb::BadIdException& e) {
        EXPECT_STREQ(e.str(), "Bad peer identity");
        EXPECT_STREQ(e.type(), "BadId");
      }
    }
  }
}

TEST(CipherRA4, TransferKeepsThePeerKey) {
  Exchange x(0x0202, 1024);
  x.run();
  rdr::MemOutStream o;
  x.kex.serialize(o);
  KeyStore none;
  // The new cipher gets a key store of its own, so any request for a private key would be counted
  // there.
  CipherRA4 moved(0x0202, &x.conn, &none);
  rdr::MemInStream in(o.data(), o.length());
  moved.unserialize(in);
  EXPECT_TRUE(moved.finished());
  EXPECT_EQ(str(moved.getPeerKeyWire()), str(x.viewer.keyWire()));
  // The store would answer at once and hide a needless request; the count reveals it. Restoring a
  // finished exchange must work without the server's private key.
  EXPECT_EQ(none.requests, 0);
}

}  // namespace
}  // namespace rfbsec::ra4test
