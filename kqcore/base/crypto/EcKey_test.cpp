/*
 * Runs EcKey through generated keys, fixed vectors and malformed input, mostly by writing a key to
 * memory and reading it into a second object. Agreement keys and signing keys share the class but
 * not the operations, and a call on the wrong kind has to throw. Bad input shows up either as an
 * exception with a fixed text or as an MbedTlsException, depending on which check refuses it.
 */
#include "kqcore/base/crypto/EcKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/TestStreams.h"
#include "kqcore/base/crypto/TestUtil_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace crypto {
namespace {

using namespace test;

std::vector<unsigned char> publicValue(const EcKey& key) {
  rdr::MemOutStream os;
  key.writePublicKey(os);
  return std::vector<unsigned char>(os.data(), os.data() + os.length());
}

// ASSERT_TRUE leaves only this helper; the calling test is marked as failed but goes on.
void readPublic(EcKey& key, const std::vector<unsigned char>& v) {
  rdr::MemInStream in(v.data(), int(v.size()));
  ASSERT_TRUE(key.readPublicKey(in));
}

TEST(EcKey, PublicValueSizesAndRoundTrip) {
  struct Case {
    int curve;
    size_t size;
  } cases[] = {{Curve25519, 33}, {Curve448, 57}, {P224, 62}, {P256, 70}, {P384, 102}, {P521, 138}};
  // An agreement value is a length byte and the coordinate: 1 + 32 = 33. A NIST value is 4 marker
  // bytes, a length byte, and a point of one form byte and two coordinates: for P-521, 4 + 1 + 1 +
  // 2 * 66 = 138.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.curve);
    EcKey key(c.curve);
    key.generate();
    std::vector<unsigned char> v = publicValue(key);
    EXPECT_EQ(v.size(), c.size);
    EcKey back(c.curve);
    plat::MBuf<unsigned char> raw;
    rdr::MemInStream in(v.data(), int(v.size()));
    ASSERT_TRUE(back.readPublicKey(in, &raw));
    EXPECT_TRUE(back.equals(key));
    // Relies on the two agreement curves coming first in EcCurve. Their raw bytes include the
    // length byte, so they equal the whole value.
    if (c.curve <= Curve448) {
      EXPECT_EQ(toHex(raw), toHex(v.data(), int(v.size())));
    }
  }
}

TEST(EcKey, KeyAgreementBothSidesEqual) {
  for (int curve : {Curve25519, Curve448}) {
    EcKey alice(curve), bob(curve);
    alice.generate();
    bob.generate();
    EcKey bobPublic(curve), alicePublic(curve);
    // One public key takes the wire form, the other copyPublicTo, so equal secrets cover both
    // routes.
    readPublic(bobPublic, publicValue(bob));
    alice.copyPublicTo(alicePublic);
    plat::MBuf<unsigned char> s1, s2;
    alice.computeShared(s1, bobPublic);
    bob.computeShared(s2, alicePublic);
    EXPECT_EQ(s1.length(), curve == Curve25519 ? 32 : 56);
    EXPECT_EQ(toHex(s1), toHex(s2));
    EXPECT_TRUE(s1.wipe());
  }
}

// RFC 7748 section 6.1: our private scalar form is the clamped scalar read
// big-endian.
TEST(EcKey, X25519Rfc7748) {
  std::vector<unsigned char> k =
      fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // Clamping clears the low three bits and bit 255 and sets bit 254: the first byte 77 becomes 70,
  // the last 2a becomes 6a. It addresses bytes of the little-endian form, so it has to come before
  // the reversal.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  std::reverse(k.begin(), k.end());
  std::vector<unsigned char> priv = {0, 32};
  priv.insert(priv.end(), k.begin(), k.end());
  EcKey alice(Curve25519);
  rdr::MemInStream in(priv.data(), int(priv.size()));
  ASSERT_TRUE(alice.readPrivateKey(in));
  EXPECT_EQ(toHex(publicValue(alice).data() + 1, 32),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  std::vector<unsigned char> bobPub = {0x20};
  auto b = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  bobPub.insert(bobPub.end(), b.begin(), b.end());
  EcKey bob(Curve25519);
  readPublic(bob, bobPub);
  plat::MBuf<unsigned char> shared;
  alice.computeShared(shared, bob);
  EXPECT_EQ(toHex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// Low-order peer values would give an all-zero secret; they are refused.
TEST(EcKey, LowOrderPeerValuesRefused) {
  EcKey mine(Curve25519);
  mine.generate();
  const char* lowOrder25519[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* u : lowOrder25519) {
    std::vector<unsigned char> v = {0x20};
    auto b = fromHex(u);
    v.insert(v.end(), b.begin(), b.end());
    EcKey peer(Curve25519);
    // Reading accepts these values; the refusal comes later from computeShared, which must leave
    // `out` empty.
    readPublic(peer, v);
    plat::MBuf<unsigned char> out;
    EXPECT_THROW(mine.computeShared(out, peer), MbedTlsException) << u;
    EXPECT_TRUE(out.empty());
  }
  EcKey mine448(Curve448);
  mine448.generate();
  for (unsigned char first : {0, 1}) {
    std::vector<unsigned char> v(57, 0);
    // 0x38 is the length 56; the byte after it is the lowest of the little-endian coordinate, so
    // the values tried are 0 and 1.
    v[0] = 0x38;
    v[1] = first;
    EcKey peer(Curve448);
    readPublic(peer, v);
    plat::MBuf<unsigned char> out;
    EXPECT_THROW(mine448.computeShared(out, peer), MbedTlsException);
  }
}

TEST(EcKey, BadPublicValuesRefused) {
  EcKey key(P256);
  key.generate();
  std::vector<unsigned char> good = publicValue(key);

  auto readErr = [](int curve, std::vector<unsigned char> v) {
    return errorOf([&] {
      EcKey k(curve);
      rdr::MemInStream in(v.data(), int(v.size()));
      k.readPublicKey(in);
    });
  };
  std::vector<unsigned char> x(34, 1);
  x[0] = 0x21;
  EXPECT_EQ(readErr(Curve25519, x), "Bad length");
  std::vector<unsigned char> v = good;
  // Byte 3 is the last of the marker FF FE CD 5A; byte 4 is the point length, 0x41 = 65 for P-256.
  v[3] = 0x5B;
  EXPECT_EQ(readErr(P256, v), "Invalid public key");
  v = good;
  v[4] = 0x40;
  EXPECT_EQ(readErr(P256, v), "Invalid public key");
  v = good;
  v[good.size() - 1] ^= 1;  // off the curve
  EXPECT_EQ(readErr(P256, v).rfind("Invalid public key: ", 0), 0u);
}

TEST(EcKey, EcdsaIsDeterministicAndVerifies) {
  EcKey key(P256);
  key.generate();
  const std::string data = "data to sign";
  rdr::MemOutStream s1, s2;
  key.sign(s1, int(data.size()), data.data(), 256);
  // RFC 6979 derives the nonce from key and digest, so signing the same data again gives the same
  // bytes.
  key.sign(s2, int(data.size()), data.data(), 256);
  ASSERT_EQ(s1.length(), s2.length());
  EXPECT_EQ(toHex(s1.data(), s1.length()), toHex(s2.data(), s2.length()));

  EcKey pub(P256);
  key.copyPublicTo(pub);
  {
    rdr::MemInStream in(s1.data(), s1.length());
    EXPECT_TRUE(pub.verify(in, int(data.size()), data.data(), 256));
  }
  {
    std::string changed = data;
    changed[0] ^= 1;
    rdr::MemInStream in(s1.data(), s1.length());
    EXPECT_EQ(errorOf([&] {
                pub.verify(in, int(changed.size()), changed.data(), 256);
              }).rfind("Invalid signature", 0),
              0u);
  }
  // A P-256 signature is two numbers of 32 bytes, 64 at most. All 66 bytes after the length field
  // are present in each case, so the error cannot come from short input.
  for (int len : {0, 65, 66}) {
    std::vector<unsigned char> sig(2 + 66, 1);
    sig[0] = 0;
    sig[1] = static_cast<unsigned char>(len);
    rdr::MemInStream in(sig.data(), int(sig.size()));
    EXPECT_EQ(errorOf([&] { pub.verify(in, 1, "x", 256); }), "Invalid signature length") << len;
  }
}

TEST(EcKey, WrongKindOrCurveRefused) {
  EcKey p256(P256), x25519(Curve25519), x448(Curve448);
  p256.generate();
  x25519.generate();
  x448.generate();
  plat::MBuf<unsigned char> out;
  // All three keys are complete, so the errors stem from kind or curve and not from a missing key.
  EXPECT_EQ(errorOf([&] { p256.computeShared(out, p256); }),
            "Operation not supported for key type");
  rdr::MemOutStream os;
  EXPECT_EQ(errorOf([&] { x25519.sign(os, 1, "x", 256); }), "Operation not supported for key type");
  EXPECT_THROW(x25519.computeShared(out, x448), plat::AssertionFail);
  EXPECT_THROW(x25519.copyPublicTo(x448), plat::AssertionFail);
}

TEST(EcKey, PrivateScalarRoundTripAndLimit) {
  for (int curve : {Curve25519, Curve448, P256, P521}) {
    EcKey key(curve);
    key.generate();
    rdr::MemOutStream os;
    key.writePrivateKey(os);
    EcKey back(curve);
    rdr::MemInStream in(os.data(), os.length());
    ASSERT_TRUE(back.readPrivateKey(in));
    EXPECT_TRUE(back.equals(key)) << curve;
  }
  // The input ends after the length: 67 exceeds the 66 bytes of a P-521 scalar and has to be
  // refused before the scalar is read.
  std::vector<unsigned char> v = {0, 67};
  EcKey key(P521);
  rdr::MemInStream in(v.data(), int(v.size()));
  EXPECT_EQ(errorOf([&] { key.readPrivateKey(in); }), "Invalid private key");
  // A P-256 scalar beyond the group order is no key.
  std::vector<unsigned char> big(34, 0xff);
  big[0] = 0;
  big[1] = 32;
  EcKey p256(P256);
  rdr::MemInStream in2(big.data(), int(big.size()));
  EXPECT_THROW(p256.readPrivateKey(in2), MbedTlsException);
}

TEST(EcKey, ReadsResumeOnNonBlockingInput) {
  EcKey key(P384);
  key.generate();
  test::DripInStream in(publicValue(key));
  EcKey back(P384);
  // Every try uses the same `back`; more than one is needed, since the 102 bytes arrive in pieces.
  EXPECT_GT(test::readDripping(in, [&] { return back.readPublicKey(in); }), 1);
  EXPECT_TRUE(back.equals(key));
}

TEST(EcKey, PairFromSeed) {
  auto scalarOf = [](const plat::MBuf<unsigned char>& seed, bool shift) {
    EcKey key(Curve25519);
    key.setFromNcwSeed(seed, shift);
    rdr::MemOutStream os;
    key.writePrivateKey(os);
    return toHex(os.data(), os.length());
  };
  plat::MBuf<unsigned char> seed(32);
  for (int i = 1; i < 31; i++) seed[i] = static_cast<unsigned char>(i + 1);
  seed[31] = 0xff;
  // Top bit set: shifted right by one bit; always bits 0-2 cleared.
  seed[0] = 0x80;
  // 8002 shifted right gives 4001, and each low bit moves into the next byte: 03 04 becomes 01 82.
  // The last byte comes out as ff and loses its low three bits, giving f8. The leading 0020 is the
  // scalar's length.
  EXPECT_EQ(scalarOf(seed, false),
            "0020400101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0ff8");
  // Bit 254 already set: no shift.
  seed[0] = 0x40;
  EXPECT_EQ(scalarOf(seed, false),
            "00204002030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1ff8");
  // The shift flag shifts whatever the top bit.
  EXPECT_EQ(scalarOf(seed, true).substr(0, 8), "00206001");
  plat::MBuf<unsigned char> shortSeed(31);
  // A seed of the wrong length ends the process instead of throwing, so errorOf could not catch
  // it.
  EXPECT_DEATH(
      {
        EcKey key(Curve25519);
        key.setFromNcwSeed(shortSeed, false);
      },
      "seed.length\\(\\) == keyBytes\\(\\)");
}

}  // namespace
}  // namespace crypto
