/*
 * Checks the hashes and MACs against published vectors, against the HMAC of mbed TLS where key
 * lengths matter, and against themselves when a message is split, repeated or moved to another
 * object. Output buffers are mostly 64 bytes, enough for the longest digest, and only the first
 * bits / 8 bytes are compared. Two kinds of failure are kept apart: breaking a call's contract
 * aborts the process, while an unacceptable state or output length throws plat::Exception.
 */
#include "kqcore/base/crypto/Sha.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <string>

#include "kqcore/base/crypto/TestUtil_test.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace crypto {
namespace {

using namespace test;

plat::MBuf<unsigned char> unhex(const char* s) {
  return plat::hexToBin(s);
}

TEST(Sha, KnownAnswers) {
  const std::string abc = "abc";
  // 56 bytes: with the padding byte and the 8-byte length of SHA-256 that makes 65, one more than
  // a block, so the padding spills into a second block.
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    int bits;
    const std::string* msg;
    const char* digest;
  } cases[] = {
      {160, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {224, &abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {256, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {256, &two, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {384, &abc,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
       "34c825a7"},
      {512, &abc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
       "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    plat::MBuf<unsigned char> out;
    // SHA-1 is permitted throughout because the table has a 160-bit row; the flag makes no
    // difference to the other sizes.
    shaDigest(c.bits, int(c.msg->size()), c.msg->data(), out, true);
    EXPECT_EQ(toHex(out), c.digest);

    // Byte-wise updates, reset and reuse give the same digest.
    Sha sha(c.bits, true);
    // Makes the state dirty first, so a reset that kept any of these five bytes would change the
    // digest.
    sha.update(5, "junk!");
    sha.reset();
    for (char ch : *c.msg) sha.update(1, &ch);
    unsigned char buf[64];
    sha.final(buf, sizeof(buf));
    EXPECT_EQ(toHex(buf, c.bits / 8), c.digest);

    // No length is passed on: the end of the stream is the end of the message.
    rdr::MemInStream in(c.msg->data(), int(c.msg->size()));
    EXPECT_EQ(toHex(Sha::digestStream(c.bits, in, true)), c.digest);
  }
}

TEST(Md5, KnownAnswers) {
  Md5 md5;
  md5.update(3, "abc");
  unsigned char out[16];
  md5.final(out, sizeof(out));
  EXPECT_EQ(toHex(out, 16), "900150983cd24fb0d6963f7d28e17f72");

  // The first HMAC-MD5 case of RFC 2202, with a key of 16 bytes.
  auto key = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  HmacMd5 mac(key.length(), key.data());
  mac.update(8, "Hi There");
  mac.final(out, sizeof(out));
  EXPECT_EQ(toHex(out, 16), "9294727a3638bb1c13f48ef8158bfc9d");
}

TEST(ShaDeathTest, ContractViolationsAbort) {
  // Each statement runs in a child process, so the abort does not end the test run. The second
  // argument is matched against what the child prints, which ties these tests to the wording of
  // the assertions.
  EXPECT_DEATH(Sha(160, false), "digestBits == 160 && allowSha1ForLegacyCode");
  EXPECT_DEATH(Sha(100, true), "digestBits == 224");
  // 31 bytes is one short of a SHA-256 digest, and the 15 below one short of MD5, so the bound is
  // checked at its edge.
  EXPECT_DEATH(
      {
        Sha sha(256, false);
        unsigned char buf[31];
        sha.final(buf, sizeof(buf));
      },
      "bufSize >= digestBits/8");
  EXPECT_DEATH(
      {
        Md5 md5;
        unsigned char buf[15];
        md5.final(buf, sizeof(buf));
      },
      "bufSize >= 16");
}

// RFC 4231 test cases 1, 2 and 6 (key longer than the block).
TEST(HmacSha, Rfc4231) {
  // 131 bytes exceed both block sizes, 64 and 128, so the key is hashed first in the 256-bit and
  // the 512-bit row alike.
  std::string longKey(131, '\xaa');
  struct Case {
    std::string key;
    std::string data;
    int bits;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", 224,
       "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {std::string(20, '\x0b'), "Hi There", 256,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {std::string(20, '\x0b'), "Hi There", 384,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8"
       "b2fa9cb6"},
      {std::string(20, '\x0b'), "Hi There", 512,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274e"
       "aea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?", 256,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"Jefe", "what do ya want for nothing?", 512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65"
       "f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {longKey, "Test Using Larger Than Block-Size Key - Hash Key First", 256,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {longKey, "Test Using Larger Than Block-Size Key - Hash Key First", 512,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd221"
       "5d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    HmacSha mac(c.bits, int(c.key.size()), c.key.data());
    mac.update(int(c.data.size()), c.data.data());
    unsigned char out[64];
    mac.final(out, sizeof(out));
    EXPECT_EQ(toHex(out, c.bits / 8), c.mac);
    // A second message under the same key after reset.
    mac.reset();
    // Reset has to return to the keyed start, not to an empty digest, or this second MAC would
    // differ from the first.
    mac.update(int(c.data.size()), c.data.data());
    mac.final(out, sizeof(out));
    EXPECT_EQ(toHex(out, c.bits / 8), c.mac);
  }
}

// Keys around the block size (used as is at B bytes, hashed at B + 1), the
// empty key and SHA-1, checked against the library's own HMAC.
TEST(HmacSha, KeyLengthsAroundBlockSize) {
  struct Case {
    int bits;
    mbedtls_md_type_t md;
  } cases[] = {{160, MBEDTLS_MD_SHA1},
               {256, MBEDTLS_MD_SHA256},
               {384, MBEDTLS_MD_SHA384},
               {512, MBEDTLS_MD_SHA512}};
  unsigned char key[200];
  // The values wrap at 256 (index 36 gives 253, index 37 gives 4), but 7 is odd, so no two of the
  // 200 bytes are equal and a dropped or misplaced one shows in the MAC.
  for (int i = 0; i < 200; i++) key[i] = static_cast<unsigned char>(i * 7 + 1);
  const char msg[] = "message";
  for (const Case& c : cases) {
    // The same split as in HmacSha::blockSize(). For SHA-256 the lengths tried are 0, 1, 63, 64,
    // 65 and 200, for SHA-512 0, 1, 127, 128, 129 and 200.
    int b = c.bits < 257 ? 64 : 128;
    for (int keyLen : {0, 1, b - 1, b, b + 1, 200}) {
      SCOPED_TRACE(testing::Message() << c.bits << " key " << keyLen);
      unsigned char want[64];
      // Stops the test if the library fails, since want would then hold no reference value. The
      // length 7 leaves out the terminating null of msg.
      ASSERT_EQ(0, mbedtls_md_hmac(mbedtls_md_info_from_type(c.md), key, size_t(keyLen),
                                   reinterpret_cast<const unsigned char*>(msg), 7, want));
      // At length 0 the pointer is still not null, so this is a MAC with an empty key and not one
      // left unkeyed.
      HmacSha mac(c.bits, keyLen, key);
      mac.update(7, msg);
      unsigned char got[64];
      mac.final(got, sizeof(got));
      EXPECT_EQ(toHex(got, c.bits / 8), toHex(want, c.bits / 8));
    }
  }
  // MD5 has blocks of 64 bytes, so 64 is the longest key used as it is and 65 the shortest that is
  // hashed.
  for (int keyLen : {0, 64, 65}) {
    unsigned char want[16];
    ASSERT_EQ(0, mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_MD5), key, size_t(keyLen),
                                 reinterpret_cast<const unsigned char*>(msg), 7, want));
    HmacMd5 mac(keyLen, key);
    mac.update(7, msg);
    unsigned char got[16];
    mac.final(got, sizeof(got));
    EXPECT_EQ(toHex(got, 16), toHex(want, 16)) << keyLen;
  }
}

TEST(HmacSha, UnkeyedThenSetKey) {
  HmacSha mac(256, 0, nullptr);
  // No reset follows, so setKey alone must leave the MAC ready for input. The expected tag is that
  // of the same key and message in the RFC table above.
  mac.setKey(4, "Jefe");
  mac.update(28, "what do ya want for nothing?");
  unsigned char out[32];
  mac.final(out, sizeof(out));
  EXPECT_EQ(toHex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A MAC moved to another object in the middle of a message ends with the
// same tag as one that was never interrupted.
TEST(HmacSha, SerializedStateResumes) {
  std::string data(300, 'x');
  for (int i = 0; i < 300; i++) data[i] = char(i * 13);
  for (int bits : {160, 224, 256, 384, 512}) {
    SCOPED_TRACE(bits);
    HmacSha whole(bits, 5, "key!!");
    whole.update(int(data.size()), data.data());
    unsigned char want[64];
    whole.final(want, sizeof(want));

    HmacSha first(bits, 5, "key!!");
    // 77 bytes stop inside a block for every size: 64 + 13 with 64-byte blocks, and less than one
    // block with 128. The state therefore has to carry buffered input as well as the running hash.
    first.update(77, data.data());
    rdr::MemOutStream os;
    first.serialize(os);
    int shaState = bits == 160 ? 92 : bits <= 256 ? 105 : 209;
    // The 256 bytes are the two pads of 128, written whole even where the block is 64. A SHA-256
    // state comes to 105 + 256 = 361 bytes.
    EXPECT_EQ(os.length(), shaState + 256);

    // Starts without a key on purpose: the pads in the state stand in for it, so the receiver
    // never needs the key itself.
    HmacSha second(bits, 0, nullptr);
    rdr::MemInStream in(os.data(), os.length());
    second.unserialize(in);
    second.update(int(data.size()) - 77, data.data() + 77);
    unsigned char got[64];
    second.final(got, sizeof(got));
    EXPECT_EQ(toHex(got, bits / 8), toHex(want, bits / 8));
  }
}

TEST(HmacSha, StateOfAnotherVariantRefused) {
  // SHA-224 and SHA-256 states have the same length, so a length check could not tell them apart;
  // the refusal must come from the content.
  HmacSha sha224(224, 3, "key");
  rdr::MemOutStream os;
  sha224.serialize(os);
  HmacSha sha256(256, 0, nullptr);
  rdr::MemInStream in(os.data(), os.length());
  EXPECT_THROW(sha256.unserialize(in), plat::Exception);
}

// RFC 5869 test cases 1 and 3, and the truncations to 16 and 33 bytes.
TEST(Hkdf, Rfc5869) {
  auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = unhex("000102030405060708090a0b0c");
  auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  const std::string okm1 =
      "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
  auto r = hkdf(256, 42, salt.length(), salt.data(), ikm.length(), ikm.data(), info.length(),
                info.data());
  EXPECT_EQ(toHex(r), okm1);
  EXPECT_TRUE(r.wipe());
  r = hkdf(256, 16, salt.length(), salt.data(), ikm.length(), ikm.data(), info.length(),
           info.data());
  // 42 bytes take two SHA-256 blocks, 32 + 10. Here 16 bytes end inside the first block, and the
  // 33 below reach one byte into the second. Each must be a prefix of the long result, at two hex
  // digits a byte.
  EXPECT_EQ(toHex(r), okm1.substr(0, 32));
  r = hkdf(256, 33, salt.length(), salt.data(), ikm.length(), ikm.data(), info.length(),
           info.data());
  EXPECT_EQ(toHex(r), okm1.substr(0, 66));

  // The RFC treats an absent salt as a hash length of zero bytes, so a null salt must still yield
  // a keyed MAC.
  r = hkdf(256, 42, 0, nullptr, ikm.length(), ikm.data(), 0, nullptr);
  EXPECT_EQ(toHex(r),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  EXPECT_EQ(hkdf(256, 0, 0, nullptr, ikm.length(), ikm.data(), 0, nullptr).length(), 0);
  // HKDF numbers its blocks from 1 in a single byte, so 255 blocks of 32 bytes, 8160 in all, is
  // the most SHA-256 can give. One byte more would need block 256 and is refused.
  EXPECT_EQ(hkdf(256, 255 * 32, 0, nullptr, 1, "k", 0, nullptr).length(), 255 * 32);
  EXPECT_THROW(hkdf(256, 255 * 32 + 1, 0, nullptr, 1, "k", 0, nullptr), plat::Exception);
}

}  // namespace
}  // namespace crypto
