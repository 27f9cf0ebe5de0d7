/*
 * Tests PBKDF2 and the P2a records against known vectors, mbed TLS and damaged copies, and also
 * covers key signatures, PSK flag texts and JWT splitting. The P2a tests address records by fixed
 * offsets: rounds at 3, salt at 7, key at 23, end at 87. A change of that layout therefore has to
 * be made here as well.
 */
#include "kqcore/base/crypto/PasswordHash.h"

#include <gtest/gtest.h>
#include <mbedtls/pkcs5.h>

#include <cstring>
#include <string>

#include "kqcore/base/crypto/Jwt.h"
#include "kqcore/base/crypto/KeySignature.h"
#include "kqcore/base/crypto/PskAttributes.h"
#include "kqcore/base/crypto/TestUtil_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"

namespace crypto {
namespace {

using namespace test;

// Reads the big-endian rounds, so 00 00 03 e8 gives 1000. The length is not checked: h must hold
// at least 7 bytes.
uint32_t roundsOf(const plat::MBuf<unsigned char>& h) {
  return (uint32_t(h[3]) << 24) | (uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 8) | h[6];
}

// RFC 6070 (PBKDF2 with HMAC-SHA-1).
TEST(Pbkdf2, Rfc6070) {
  plat::MBuf<unsigned char> salt(reinterpret_cast<const unsigned char*>("salt"), 4);
  EXPECT_EQ(toHex(pbkdf2("password", salt, 1, 20, 160).key),
            "0c60c80f961f0e71f3a9b524af6012062fe037a6");
  EXPECT_EQ(toHex(pbkdf2("password", salt, 2, 20, 160).key),
            "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  // A 25-byte key needs two 20-byte blocks. Only the first 40 hex digits are compared, because the
  // vector covers 20 bytes and the first block does not depend on the key length.
  DerivedKey dk = pbkdf2("password", salt, 4096, 25, 160);
  EXPECT_EQ(dk.rounds, 4096u);
  EXPECT_EQ(dk.hashLength, 20);
  EXPECT_EQ(toHex(dk.key).substr(0, 40), "4b007901b765489abead49d926f721d065a429c1");
  EXPECT_EQ(dk.key.length(), 25);
}

TEST(P2aHash, MakeAndCheck) {
  plat::MBuf<unsigned char> h = makeP2aHash("s3cret pässword", 1000);
  ASSERT_EQ(h.length(), kP2aHashLength);
  EXPECT_TRUE(h.wipe());
  EXPECT_EQ(0, std::memcmp(h.data(), "P2a", 3));
  EXPECT_EQ(roundsOf(h), 1000u);
  EXPECT_TRUE(isP2aHash(h.length(), h.data()));
  EXPECT_TRUE(checkP2aHash("s3cret pässword", h.length(), h.data()));
  EXPECT_FALSE(checkP2aHash("s3cret passwort", h.length(), h.data()));
  // An empty password is a real candidate and goes through the whole derivation, whereas null is
  // turned away before any hashing.
  EXPECT_FALSE(checkP2aHash("", h.length(), h.data()));
  EXPECT_FALSE(checkP2aHash(nullptr, h.length(), h.data()));

  // The key part is PBKDF2-HMAC-SHA-512 of the password and the stored salt.
  unsigned char want[64];
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  // The last argument asks mbed TLS for HMAC buffers, which its PBKDF2 needs.
  ASSERT_EQ(0, mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA512), 1));
  const char* pw = "s3cret pässword";
  ASSERT_EQ(0, mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(pw),
                                         strlen(pw), h.data() + 7, 16, 1000, 64, want));
  mbedtls_md_free(&md);
  EXPECT_EQ(0, std::memcmp(h.data() + 23, want, 64));

  // Same password, fresh salt.
  plat::MBuf<unsigned char> h2 = makeP2aHash("s3cret pässword", 1000);
  // Compares salt and key in one go: 16 + 64 = 80 bytes starting at offset 7.
  EXPECT_NE(0, std::memcmp(h.data() + 7, h2.data() + 7, 80));
  EXPECT_TRUE(makeP2aHash(nullptr, 1000).empty());
}

TEST(P2aHash, DefaultRounds) {
  plat::MBuf<unsigned char> h = makeP2aHash("pw", 0);
  // A request of 0 rounds makes makeP2aHash take passwordHashRounds(), which is expected to be
  // 20000 in the test process.
  EXPECT_EQ(roundsOf(h), 20000u);
  EXPECT_TRUE(checkP2aHash("pw", h.length(), h.data()));
}

TEST(P2aHash, DamagedValuesDoNotMatch) {
  const plat::MBuf<unsigned char> good = makeP2aHash("pw", 1000);
  struct Case {
    const char* what;
    // The offsets sit on the edges of the fields: 6 is the lowest rounds byte, 7 and 22 bound the
    // salt, 23 and 86 bound the key. Flipping the low bit of byte 6 turns 1000 rounds into 1001,
    // which is still in range, so that case fails on the key comparison.
    int offset;  // byte to flip; -1 for the cases below
  } flips[] = {{"rounds", 6}, {"salt", 7},     {"salt end", 22},
               {"key", 23},   {"key end", 86}, {"third letter", 2}};
  for (const Case& c : flips) {
    plat::MBuf<unsigned char> bad(good);
    bad[c.offset] ^= 0x01;
    EXPECT_FALSE(checkP2aHash("pw", bad.length(), bad.data())) << c.what;
  }
  plat::MBuf<unsigned char> zeroRounds(good);
  std::memset(zeroRounds.data() + 3, 0, 4);
  EXPECT_FALSE(checkP2aHash("pw", zeroRounds.length(), zeroRounds.data()));
  plat::MBuf<unsigned char> tooMany(good);
  // The count becomes 0xff0003e8, or 4278191080. It exceeds kP2aMaxRounds, so the check returns
  // without deriving anything; otherwise this test would run for a very long time.
  tooMany[3] = 0xff;
  EXPECT_FALSE(checkP2aHash("pw", tooMany.length(), tooMany.data()));
  EXPECT_FALSE(checkP2aHash("pw", 86, good.data()));
  plat::MBuf<unsigned char> longer(good);
  longer.resize(88);
  EXPECT_FALSE(checkP2aHash("pw", 88, longer.data()));
  EXPECT_FALSE(checkP2aHash("pw", 0, nullptr));

  // The remaining bytes are zero. isP2aHash looks at length and prefix alone, so it accepts this
  // record although checkP2aHash would refuse its zero rounds.
  unsigned char any[87] = {'P', '2', 'a'};
  EXPECT_TRUE(isP2aHash(87, any));
  EXPECT_FALSE(isP2aHash(86, any));
}

TEST(Pbkdf2, TimedRunsWholeBatches) {
  // With a budget of 0 the timed loop is not entered, leaving 1 + 9999 rounds.
  DerivedKey dk = pbkdf2Timed("pw", 32, 12, 0, 256);
  EXPECT_EQ(dk.rounds, 10000u);
  EXPECT_EQ(dk.salt.length(), 12);
  EXPECT_EQ(dk.key.length(), 32);
  // Proves that splitting the rounds into batches gives the same key as one straight run with the
  // same salt.
  EXPECT_EQ(toHex(dk.key), toHex(pbkdf2("pw", dk.salt, 10000, 32, 256).key));
}

TEST(KeySignature, TextOfDigest) {
  KeySignature sig(3, "abc");
  // The text shows just the first 8 bytes of the SHA-1 digest of "abc", while digest() holds all
  // 20.
  EXPECT_STREQ(sig.text(), "a9-99-3e-36-47-06-81-6a");
  EXPECT_EQ(sig.digest().length(), 20);
}

class PskAttributesTest : public testing::Test {
 protected:
  const unsigned char mine_[3] = {0x01, 0xab, 0xff};
  const unsigned char peer_[2] = {0x10, 0x20};
  const unsigned char hash_[2] = {0xee, 0x00};
  plat::MBuf<unsigned char> my_, peer2_, hashOut_;
};

TEST_F(PskAttributesTest, WithoutPeerRsaHash) {
  plat::StringSet flags;
  // An unrelated flag must survive: it and the two key flags make 3, since a hash length of 0 adds
  // no hash flag.
  flags.insert(plat::String("incoming"));
  makePskAttributes(flags, 3, mine_, 2, peer_, 0, nullptr);
  EXPECT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags.count(plat::String("myPsk=01abff")), 1u);
  EXPECT_EQ(flags.count(plat::String("peerPsk=1020")), 1u);
  // Asking for the hash when no flag carries one is a failure; the same set reads fine with a null
  // pointer below.
  EXPECT_THROW(readPskAttributes(flags, my_, peer2_, &hashOut_), plat::Exception);
  readPskAttributes(flags, my_, peer2_, nullptr);
  EXPECT_EQ(toHex(my_), "01abff");
  EXPECT_EQ(toHex(peer2_), "1020");
  EXPECT_TRUE(my_.wipe());
}

TEST_F(PskAttributesTest, WithPeerRsaHash) {
  plat::StringSet flags;
  makePskAttributes(flags, 3, mine_, 2, peer_, 2, hash_);
  EXPECT_EQ(flags.size(), 3u);
  try {
    readPskAttributes(flags, my_, peer2_, nullptr);
    FAIL() << "no exception";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "PSK not available for connection");
  }
  readPskAttributes(flags, my_, peer2_, &hashOut_);
  EXPECT_EQ(toHex(hashOut_), "ee00");
}

TEST_F(PskAttributesTest, BadOrMissingValues) {
  // "abc" has an odd number of hex digits and so does not form whole bytes.
  plat::StringSet odd{plat::String("myPsk=abc"), plat::String("peerPsk=00")};
  EXPECT_THROW(readPskAttributes(odd, my_, peer2_, nullptr), plat::Exception);
  plat::StringSet missing{plat::String("myPsk=00")};
  EXPECT_THROW(readPskAttributes(missing, my_, peer2_, nullptr), plat::Exception);
  // An undecodable RSA hash counts as absent.
  plat::StringSet badHash{plat::String("myPsk=00"), plat::String("peerPsk=00"),
                          plat::String("peerRsaHash=zz")};
  readPskAttributes(badHash, my_, peer2_, nullptr);
}

TEST_F(PskAttributesTest, KeysAreHiddenInDisplayText) {
  EXPECT_TRUE(isSecretIoFlag("myPsk=01abff"));
  EXPECT_TRUE(isSecretIoFlag("peerPsk=1020"));
  EXPECT_FALSE(isSecretIoFlag("peerRsaHash=ee00"));
  EXPECT_STREQ(ioFlagDisplayText("myPsk=01abff").c_str(), "myPsk=<hidden>");
  EXPECT_STREQ(ioFlagDisplayText("peerPsk=1020").c_str(), "peerPsk=<hidden>");
  EXPECT_STREQ(ioFlagDisplayText("incoming").c_str(), "incoming");
}

TEST(Jwt, Parse) {
  Jwt jwt;
  jwt.parse("aaa.bbb.ccc\n");
  EXPECT_STREQ(jwt.header().c_str(), "aaa");
  EXPECT_STREQ(jwt.payload().c_str(), "bbb");
  EXPECT_STREQ(jwt.signature().c_str(), "ccc");
  EXPECT_TRUE(jwt.isWellFormed());

  // The same object is parsed again, so the "ccc" of the previous token must be gone and the
  // signature null.
  jwt.parse("aaa.bbb");
  EXPECT_STREQ(jwt.payload().c_str(), "bbb");
  EXPECT_TRUE(jwt.signature().isNull());
  EXPECT_FALSE(jwt.isWellFormed());

  jwt.parse("aaa");
  EXPECT_STREQ(jwt.header().c_str(), "aaa");
  EXPECT_TRUE(jwt.payload().isNull());

  jwt.parse("eyJh.e30.a b");
  EXPECT_FALSE(jwt.isWellFormed());  // a blank is no base64
}

}  // namespace
}  // namespace crypto
