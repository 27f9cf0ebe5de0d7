/*
 * Exercises RSA keys from generation through their wire forms to encryption, signatures and DER.
 * Most cases borrow a cached key, copy its numbers into a separate public or private key, and send
 * the result through memory streams, or through a dripping stream where a read must resume.
 * Failure cases compare the start of the exception text, so a key or block has to be refused for
 * the intended reason. The modulus size is a shared setting: a test that changes it puts 2048 back
 * as soon as generation has started or finished.
 */
#include "kqcore/base/crypto/RsaKey.h"

#include <gtest/gtest.h>
#include <mbedtls/bignum.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/crypto/KeySignature.h"
#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/crypto/TestStreams.h"
#include "kqcore/base/crypto/TestUtil_test.h"
#include "kqcore/base/crypto/mbedtls/RsaKeyImpl.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace crypto {
namespace {

using namespace test;

struct Ready : RsaPrivateKeyReady {
  int calls = 0;
  void privateKeyReady(RsaPrivateKey*) override { calls++; }
};

// Keys are costly to make; one per size for the whole test program.
const RsaPrivateKey& testKey(int bits) {
  // Slot 0 is for 1024 bits and slot 1 for every other size, so callers keep to 1024 and 2048; a
  // third size would share slot 1 and get whichever key was made there first.
  static RsaPrivateKey* keys[2] = {};
  int i = bits == 1024 ? 0 : 1;
  if (!keys[i]) {
    setRsaModulusBits(bits);
    keys[i] = new RsaPrivateKey;
    Ready ready;
    keys[i]->generate(&ready, false);
    setRsaModulusBits(2048);
  }
  return *keys[i];
}

Bytes publicForm(const RsaKey& key, bool shortE) {
  rdr::MemOutStream os;
  key.write(os, shortE);
  return Bytes(os.data(), os.data() + os.length());
}

Bytes privateForm(const RsaPrivateKey& key) {
  rdr::MemOutStream os;
  key.write(os);
  return Bytes(os.data(), os.data() + os.length());
}

// Public wire form with the given fields (full-width E).
Bytes makeForm(uint32_t bits, const mbedtls_mpi& n, const mbedtls_mpi& e) {
  // Rounds up to whole bytes, so 1023 and 1024 bits both give 128. The library pads each number
  // with leading zeros to that width.
  int w = int((bits + 7) / 8);
  Bytes v = {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
  v.resize(4 + 2 * w);
  EXPECT_EQ(0, mbedtls_mpi_write_binary(&n, v.data() + 4, size_t(w)));
  EXPECT_EQ(0, mbedtls_mpi_write_binary(&e, v.data() + 4 + w, size_t(w)));
  return v;
}

std::string readError(const Bytes& v, bool shortE = false) {
  return errorOf([&] {
    RsaPublicKey key;
    rdr::MemInStream in(v.data(), int(v.size()));
    key.read(in, shortE);
  });
}

TEST(RsaKeyGen, BlockingGenerationMakesAConsistentKey) {
  // An odd size shows how the bits are split: P gets the extra one, 512 against 511. P must also
  // be the larger prime, since QP is the inverse of Q modulo P.
  setRsaModulusBits(1023);
  RsaPrivateKey key;
  Ready ready;
  key.generate(&ready, false);
  setRsaModulusBits(2048);
  EXPECT_EQ(ready.calls, 1);
  EXPECT_EQ(key.bits(), 1023);
  key.check();
  const mbedtls_rsa_context& c = key.impl().ctx;
  EXPECT_EQ(mbedtls_mpi_bitlen(&c.P), 512u);
  EXPECT_EQ(mbedtls_mpi_bitlen(&c.Q), 511u);
  EXPECT_GT(mbedtls_mpi_cmp_mpi(&c.P, &c.Q), 0);
  EXPECT_EQ(mbedtls_mpi_cmp_int(&c.E, 65537), 0);
  // QP * Q = 1 mod P and D * E = 1 mod (P-1)(Q-1).
  mbedtls_mpi t, phi, p1, q1;
  mbedtls_mpi_init(&t);
  mbedtls_mpi_init(&phi);
  mbedtls_mpi_init(&p1);
  mbedtls_mpi_init(&q1);
  mbedtls_mpi_mul_mpi(&t, &c.QP, &c.Q);
  mbedtls_mpi_mod_mpi(&t, &t, &c.P);
  EXPECT_EQ(mbedtls_mpi_cmp_int(&t, 1), 0);
  mbedtls_mpi_sub_int(&p1, &c.P, 1);
  mbedtls_mpi_sub_int(&q1, &c.Q, 1);
  mbedtls_mpi_mul_mpi(&phi, &p1, &q1);
  mbedtls_mpi_mul_mpi(&t, &c.D, &c.E);
  // The modulus is the full product (P-1)(Q-1). A D computed from the least common multiple of the
  // two factors would also decrypt, but would in general fail this check.
  mbedtls_mpi_mod_mpi(&t, &t, &phi);
  EXPECT_EQ(mbedtls_mpi_cmp_int(&t, 1), 0);
  mbedtls_mpi_free(&t);
  mbedtls_mpi_free(&phi);
  mbedtls_mpi_free(&p1);
  mbedtls_mpi_free(&q1);
  // Full-width fields of 128 bytes, half-width of 64.
  EXPECT_EQ(privateForm(key).size(), 4u + 3 * 128 + 5 * 64);
}

TEST(RsaKeyGen, AsynchronousGenerationRunsOnTimers) {
  // Declared before the keys so that it outlives their timers; the inner block destroys the keys
  // while the manager can still be asked whether it is empty.
  plat::TimerManager timers;
  setRsaModulusBits(512);
  Ready ready;
  {
    RsaPrivateKey key;
    key.generate(&ready, true);
    // Changed back while the generation is still pending. The finished key must have 512 bits all
    // the same, so the size has to be taken when generate is called.
    setRsaModulusBits(2048);
    EXPECT_EQ(ready.calls, 0);
    // The limit turns a generation that does not finish into a failed expectation instead of an
    // endless loop.
    int passes = 0;
    while (ready.calls == 0 && passes++ < 100000) timers.processTimers();
    EXPECT_EQ(ready.calls, 1);
    EXPECT_EQ(key.bits(), 512);
    key.check();
    EXPECT_TRUE(timers.empty());

    // Destroyed in the middle of a generation: no callback, no timer left.
    setRsaModulusBits(8192);
    RsaPrivateKey big;
    big.generate(&ready, true);
    setRsaModulusBits(2048);
    // One pass runs a slice of the work, far too little for an 8192-bit key, so a timer must still
    // be waiting when the block ends.
    timers.processTimers();
    EXPECT_FALSE(timers.empty());
  }
  EXPECT_TRUE(timers.empty());
  EXPECT_EQ(ready.calls, 1);
}

TEST(RsaKey, EmptyKeyWireForm) {
  RsaPublicKey empty;
  EXPECT_EQ(publicForm(empty, false), (Bytes{0xff, 0xff, 0xff, 0xff}));
  RsaPrivateKey emptyPrivate;
  EXPECT_EQ(privateForm(emptyPrivate), (Bytes{0xff, 0xff, 0xff, 0xff}));

  // Starts from a filled key, so that a reader which accepted the marker but kept the old numbers
  // would be caught.
  RsaPublicKey key;
  key = testKey(1024);
  Bytes v = {0xff, 0xff, 0xff, 0xff};
  rdr::MemInStream in(v.data(), 4);
  EXPECT_TRUE(key.read(in, false));
  EXPECT_EQ(key.bits(), 0);
  RsaPrivateKey priv;
  rdr::MemInStream in2(v.data(), 4);
  EXPECT_TRUE(priv.read(in2));
  EXPECT_EQ(priv.bits(), 0);
}

TEST(RsaKey, WireFormsRoundTrip) {
  const RsaPrivateKey& key = testKey(1024);
  Bytes full = publicForm(key, false);
  Bytes shortE = publicForm(key, true);
  // Full form: bit count, N and a padded E, 260 bytes. The short form replaces the 128 bytes of E
  // by a length and three bytes, 137 in all.
  EXPECT_EQ(full.size(), 4u + 128 + 128);
  EXPECT_EQ(shortE.size(), 4u + 128 + 2 + 3);
  // The u16 length 3 followed by 01 00 01, which is 65537.
  EXPECT_EQ(toHex(shortE.data() + shortE.size() - 5, 5), "0003010001");
  EXPECT_EQ(toHex(full.data() + full.size() - 3, 3), "010001");
  EXPECT_EQ(full[4 + 128], 0);

  for (bool s : {false, true}) {
    RsaPublicKey back;
    Bytes& v = s ? shortE : full;
    rdr::MemInStream in(v.data(), int(v.size()));
    EXPECT_TRUE(back.read(in, s));
    EXPECT_TRUE(back.equals(key));
    EXPECT_STREQ(back.description().c_str(), "RSA key with 1024 bits");
  }
  RsaPrivateKey backPriv;
  Bytes priv = privateForm(key);
  // N, E and D take the full 128 bytes, and P, Q, DP, DQ and QP half of that: 4 + 384 + 320 = 708.
  EXPECT_EQ(priv.size(), 4u + 3 * 128 + 5 * 64);
  rdr::MemInStream in(priv.data(), int(priv.size()));
  EXPECT_TRUE(backPriv.read(in));
  backPriv.check();
  EXPECT_EQ(privateForm(backPriv), priv);

  RsaPublicKey fromPrivate;
  fromPrivate.setFromPrivate(key);
  EXPECT_EQ(publicForm(fromPrivate, false), full);
  // The signature of a private key must be that of its full-width public form, so both halves of a
  // pair are identified alike.
  EXPECT_STREQ(rsaKeySignature(key).text(), KeySignature(int(full.size()), full.data()).text());
}

TEST(RsaKey, ReadsResumeByteByByte) {
  const RsaPrivateKey& key = testKey(1024);
  for (bool s : {false, true}) {
    test::DripInStream in(publicForm(key, s));
    RsaPublicKey back;
    // The shortest form here has 137 bytes, so a count above 100 demands a read that stopped and
    // resumed many times, keeping its partial state in the key between calls.
    EXPECT_GT(test::readDripping(in, [&] { return back.read(in, s); }), 100);
    EXPECT_TRUE(back.equals(key));
    EXPECT_TRUE(in.allConsumed());
  }
  test::DripInStream in(privateForm(key));
  RsaPrivateKey back;
  EXPECT_GT(test::readDripping(in, [&] { return back.read(in); }), 100);
  EXPECT_EQ(privateForm(back), privateForm(key));
}

TEST(RsaKey, BitCountLimits) {
  mbedtls_mpi n, e;
  mbedtls_mpi_init(&n);
  mbedtls_mpi_init(&e);
  mbedtls_mpi_lset(&e, 65537);
  for (uint32_t bits : {512u, 8192u}) {
    // Any odd N of the declared length passes the checks.
    mbedtls_mpi_lset(&n, 1);
    // N becomes 2^(bits-1) + 1, which is odd and exactly as long as declared. It need not be a
    // product of two primes, because a public key gives no way to check that.
    mbedtls_mpi_set_bit(&n, bits - 1, 1);
    EXPECT_EQ(readError(makeForm(bits, n, e)), "(no exception)") << bits;
  }
  for (uint32_t bits : {511u, 8193u, 0u}) {
    Bytes v = {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
    // Room for two numbers of 1025 bytes, the width 8193 bits would need, so the refusal comes
    // from the count and not from input running out. Zero is refused too; an empty key has its own
    // marker.
    v.resize(4 + 2 * 1025);
    EXPECT_EQ(readError(v), "Unsupported RSA key length") << bits;
  }
  mbedtls_mpi_free(&n);
  mbedtls_mpi_free(&e);
}

// A key from a peer is used only when it is what it declares.
TEST(RsaKey, MalformedPeerKeysRefused) {
  const RsaPrivateKey& key = testKey(1024);
  const mbedtls_rsa_context& c = key.impl().ctx;
  mbedtls_mpi n, e;
  mbedtls_mpi_init(&n);
  mbedtls_mpi_init(&e);

  Bytes zeroN = publicForm(key, false);
  std::fill(zeroN.begin() + 4, zeroN.begin() + 4 + 128, 0);
  EXPECT_EQ(readError(zeroN), "bigNumReadF invalid bytes");

  Bytes longE = publicForm(key, true);
  // The u16 length of E follows N. 129 is one more than the modulus width of 128, the most that E
  // may occupy.
  longE[4 + 128] = 0;
  longE[4 + 128 + 1] = 129;
  EXPECT_EQ(readError(longE, true), "bigNumReadV overflow");
  Bytes emptyE = publicForm(key, true);
  // With the low byte cleared the length is 0, and an E without bytes is refused with the same
  // error as an all-zero N.
  emptyE[4 + 128 + 1] = 0;
  EXPECT_EQ(readError(emptyE, true), "bigNumReadF invalid bytes");

  // N shorter than declared.
  mbedtls_mpi_copy(&n, &c.N);
  // Nine bits fewer leaves 1015 of the declared 1024. Setting bit 0 keeps N odd, so the length is
  // the one thing wrong with it.
  mbedtls_mpi_shift_r(&n, 9);
  mbedtls_mpi_set_bit(&n, 0, 1);
  EXPECT_EQ(readError(makeForm(1024, n, c.E)).rfind("RSA key length mismatch", 0), 0u);
  // Even N, E of 1, E not below N.
  mbedtls_mpi_copy(&n, &c.N);
  mbedtls_mpi_set_bit(&n, 0, 0);
  EXPECT_EQ(readError(makeForm(1024, n, c.E)).rfind("Invalid RSA public key", 0), 0u);
  mbedtls_mpi_lset(&e, 1);
  EXPECT_EQ(readError(makeForm(1024, c.N, e)).rfind("Invalid RSA public key", 0), 0u);
  mbedtls_mpi_copy(&e, &c.N);
  EXPECT_EQ(readError(makeForm(1024, c.N, e)).rfind("Invalid RSA public key", 0), 0u);

  // A refused key is left empty.
  RsaPublicKey k;
  // e still holds N from the case above, so this form passes the length check and fails in the
  // public-key check, after the numbers have been read.
  Bytes v = makeForm(1024, c.N, e);
  rdr::MemInStream in(v.data(), int(v.size()));
  EXPECT_THROW(k.read(in, false), MbedTlsException);
  EXPECT_EQ(k.bits(), 0);
  mbedtls_mpi_free(&n);
  mbedtls_mpi_free(&e);
}

TEST(RsaKey, EncryptDecrypt) {
  const char msg[] = "sixteen byte key";
  // OAEP with SHA-512 needs more than a 1024-bit modulus.
  for (int hash : {256, 512}) {
    // OAEP costs two hashes and two bytes: 2 * 64 + 2 = 130 for SHA-512, more than the 128 bytes
    // of the small key. SHA-256 costs 66 and leaves 62 for the message.
    const RsaPrivateKey& key = testKey(hash == 256 ? 1024 : 2048);
    RsaPublicKey pub;
    pub.setFromPrivate(key);
    RsaPrivateKey priv;
    priv.copy(key);
    rdr::MemOutStream os;
    // Sends 16 bytes without the terminating zero; the comparison below adds it back by treating
    // msg as a C string.
    pub.encryptOaepTo(os, 16, msg, hash);
    EXPECT_EQ(os.length(), 2 + key.length());
    rdr::MemInStream in(os.data(), os.length());
    plat::MBuf<unsigned char> out;
    EXPECT_TRUE(priv.decryptOaep(in, out, hash));
    EXPECT_EQ(std::string(out.data(), out.data() + out.length()), msg);
    EXPECT_TRUE(out.wipe());
  }
  const RsaPrivateKey& key = testKey(1024);
  RsaPublicKey pub;
  pub.setFromPrivate(key);
  RsaPrivateKey priv;
  priv.copy(key);
  rdr::MemOutStream os;
  pub.encryptTo(os, 16, msg);
  // -1 accepts any length and reports failures, 16 turns on the random substitute; for a good
  // ciphertext both must give the message.
  for (int expected : {-1, 16}) {
    rdr::MemInStream in(os.data(), os.length());
    plat::MBuf<unsigned char> out;
    EXPECT_TRUE(priv.decryptPkcs1(in, out, expected));
    EXPECT_EQ(std::string(out.data(), out.data() + out.length()), msg);
  }
  // A ciphertext longer than the padding allows.
  std::string tooLong(128, 'x');
  // PKCS#1 v1.5 needs 11 bytes of the 128, so 117 is the longest message this key can encrypt.
  rdr::MemOutStream big;
  EXPECT_EQ(
      errorOf([&] { pub.encryptTo(big, 128, tooLong.data()); }).rfind("RSA encrypt error: ", 0),
      0u);
}

TEST(RsaKey, Pkcs1DecryptAnswersBadPaddingWithRandomBytes) {
  const RsaPrivateKey& key = testKey(1024);
  RsaPrivateKey priv;
  priv.copy(key);
  // The public operation on 1 gives 1: no valid padding.
  Bytes block(2 + 128, 0);
  // Writes the u16 length 128 and then the number 1 in 128 big-endian bytes. 1 raised to any
  // exponent stays 1, so the private operation gives it back too, and the block lacks the type
  // byte 2.
  block[1] = 128;
  block.back() = 1;
  {
    rdr::MemInStream in(block.data(), int(block.size()));
    plat::MBuf<unsigned char> out;
    EXPECT_TRUE(priv.decryptPkcs1(in, out, 16));
    EXPECT_EQ(out.length(), 16);
    EXPECT_EQ(in.pos(), int(block.size()));
  }
  {
    rdr::MemInStream in(block.data(), int(block.size()));
    plat::MBuf<unsigned char> out;
    // Without an expected length there is nothing to substitute, so the padding failure reaches
    // the caller as an exception.
    EXPECT_EQ(errorOf([&] { priv.decryptPkcs1(in, out, -1); }).rfind("RSA decrypt error: ", 0), 0u);
    EXPECT_EQ(in.pos(), int(block.size()));  // consumed once, also on failure
  }
  // A message of another length than expected.
  RsaPublicKey pub;
  pub.setFromPrivate(key);
  rdr::MemOutStream os;
  pub.encryptTo(os, 5, "short");
  rdr::MemInStream in(os.data(), os.length());
  plat::MBuf<unsigned char> out;
  // The padding is good here, but 5 bytes are not 16. The caller still sees success and 16 bytes,
  // just as after bad padding.
  EXPECT_TRUE(priv.decryptPkcs1(in, out, 16));
  EXPECT_EQ(out.length(), 16);
}

TEST(RsaKey, BlockOfWrongLengthRefused) {
  RsaPrivateKey priv;
  priv.copy(testKey(1024));
  // The length field agrees with the 127 bytes that follow, so the stream itself is well formed
  // and the mismatch is with the key's 128-byte modulus.
  Bytes block(2 + 127, 1);
  block[0] = 0;
  block[1] = 127;
  rdr::MemInStream in(block.data(), int(block.size()));
  plat::MBuf<unsigned char> out;
  EXPECT_EQ(errorOf([&] { priv.decryptOaep(in, out, 256); }),
            "RSA decrypt/check error: bad length 127 (should be 128)");
  // Here the length comes as an argument instead of from a stream, and is checked against the
  // modulus in the same way.
  EXPECT_EQ(errorOf([&] { priv.verifyPss(127, block.data(), 1, "x", 256, false); }),
            "RSA verify error: bad length 127 (should be 128)");
}

TEST(RsaKey, SignAndVerify) {
  const std::string data = "the data";
  // A salt as long as SHA-512 needs a modulus of at least 130 bytes.
  for (int hash : {256, 512}) {
    const RsaPrivateKey& key = testKey(hash == 256 ? 1024 : 2048);
    RsaPublicKey pub;
    pub.setFromPrivate(key);
    rdr::MemOutStream os;
    key.signPss(os, int(data.size()), data.data(), hash);
    test::DripInStream in(Bytes(os.data(), os.data() + os.length()));
    EXPECT_GT(
        test::readDripping(
            in,
            [&] { return pub.readAndVerifyPss(in, int(data.size()), data.data(), hash, false); }),
        1);
    // Same length as the signed text and one letter different, so the failure can come from the
    // digest alone.
    std::string other = "the date";
    rdr::MemInStream again(os.data(), os.length());
    EXPECT_EQ(errorOf([&] {
                pub.readAndVerifyPss(again, int(other.size()), other.data(), hash, false);
              }).rfind("RSA verify error: ", 0),
              0u);
  }
  const RsaPrivateKey& key = testKey(1024);
  RsaPublicKey pub;
  pub.setFromPrivate(key);
  // This padding has no salt, so SHA-512 fits the 1024-bit key: 64 bytes of hash, 19 of algorithm
  // prefix and 11 of padding make 94 of 128.
  for (int hash : {160, 256, 512}) {
    rdr::MemOutStream os;
    key.signPkcs1(os, int(data.size()), data.data(), hash);
    rdr::MemInStream in(os.data(), os.length());
    EXPECT_TRUE(pub.readAndVerifyPkcs1(in, int(data.size()), data.data(), hash));
  }
}

// A PSS signature with a salt shorter than the hash verifies only when any
// salt length is allowed.
TEST(RsaKey, PssSaltLength) {
  const RsaPrivateKey& key = testKey(1024);
  unsigned char hash[32];
  plat::MBuf<unsigned char> digest;
  shaDigest(256, 3, "abc", digest, false);
  std::memcpy(hash, digest.data(), 32);
  mbedtls_rsa_context& c = key.impl().ctx;
  unsigned char sig[128];
  {
    // The library is called directly because signPss offers no choice of salt length. The 20-byte
    // salt is shorter than the 32-byte hash, and the scope sets the padding mode for this one
    // call.
    RsaPaddingScope scope(c, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    ASSERT_EQ(0, mbedtls_rsa_rsassa_pss_sign_ext(&c, mbedTlsRandom, nullptr, MBEDTLS_MD_SHA256, 32,
                                                 hash, 20, sig));
  }
  RsaPublicKey pub;
  pub.setFromPrivate(key);
  EXPECT_THROW(pub.verifyPss(128, sig, 3, "abc", 256, false), MbedTlsException);
  pub.verifyPss(128, sig, 3, "abc", 256, true);
  // The context belongs to the cached key that other tests share, so the scope must have put its
  // padding mode back to the unset value.
  EXPECT_EQ(c.padding, -1);
}

TEST(RsaKey, PublicDecryptOfTypeOneBlock) {
  const RsaPrivateKey& key = testKey(1024);
  mbedtls_rsa_context& c = key.impl().ctx;
  Bytes block(2 + 128);
  block[1] = 128;
  {
    // With no digest named, the library signs the seven bytes as they are, without an algorithm
    // prefix: 00 01, then 118 bytes of FF, 00 and the payload fill 128 bytes. The result goes
    // after the two length bytes.
    RsaPaddingScope scope(c, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
    ASSERT_EQ(0, mbedtls_rsa_rsassa_pkcs1_v15_sign(
                     &c, mbedTlsRandom, nullptr, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE, 7,
                     reinterpret_cast<const unsigned char*>("payload"), block.data() + 2));
  }
  RsaPublicKey pub;
  pub.setFromPrivate(key);
  rdr::MemInStream in(block.data(), int(block.size()));
  plat::MBuf<unsigned char> out;
  EXPECT_TRUE(pub.readAndPublicDecrypt(in, out));
  EXPECT_EQ(std::string(out.data(), out.data() + out.length()), "payload");
}

TEST(RsaKey, DerForm) {
  RsaPublicKey pub;
  pub.setFromPrivate(testKey(1024));
  plat::MBuf<unsigned char> der = pub.toDer();
  // Asserted, not expected, since the checks below index from both ends.
  ASSERT_GT(der.length(), 5);
  EXPECT_EQ(der[0], 0x30);
  // Tag 02, length 3 and 65537 close the structure.
  EXPECT_EQ(toHex(der.data() + der.length() - 5, 5), "0203010001");
  // SEQUENCE with a one-byte length, INTEGER of 129 bytes (leading zero), INTEGER of 3.
  EXPECT_EQ(der.length(), 3 + 3 + 129 + 5);
}

}  // namespace
}  // namespace crypto
