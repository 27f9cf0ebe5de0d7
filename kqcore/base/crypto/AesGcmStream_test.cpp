/*
 * Encrypts messages with AesGcmOutStream into memory, reads the frames back with AesGcmInStream
 * and compares the bytes with the library's own GCM. A frame is a two-byte big-endian length, the
 * ciphertext and a 16-byte tag. Both ends start from the same key and nonce and step the nonce on
 * their own, so frames have to be read in the order they were written. Further tests deliver
 * frames in pieces, move half-done messages to new stream objects through serialize and
 * unserialize, and damage frames or saved state.
 */
#include "kqcore/base/crypto/AesGcmStream.h"

#include <gtest/gtest.h>
#include <mbedtls/gcm.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/crypto/TestStreams.h"
#include "kqcore/base/crypto/TestUtil_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace crypto {
namespace {

using namespace test;

// One-shot GCM of the library, as the reference for tags with our own
// additional data.
Bytes oneShot(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  // Returns the ciphertext with the 16-byte tag appended, so callers split the result at
  // plain.size(). The nonce is used as given; a test that wants a later message has to pass the
  // stepped nonce.
  mbedtls_gcm_context g;
  mbedtls_gcm_init(&g);
  EXPECT_EQ(0, mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key.data(), unsigned(key.size() * 8)));
  Bytes out(plain.size() + 16);
  EXPECT_EQ(0, mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, plain.size(), nonce.data(),
                                         nonce.size(), aad.data(), aad.size(), plain.data(),
                                         out.data(), 16, out.data() + plain.size()));
  mbedtls_gcm_free(&g);
  return out;
}

const char* kKey128 = "feffe9928665731c6d6a8f9467308308";
const char* kKey256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char* kNonce = "cafebabefacedbaddecaf888";

Bytes sealed(const Bytes& key, const Bytes& nonce, const std::vector<Bytes>& msgs,
             int bufSize = 0) {
  // Each flush ends a message, so an entry of msgs that fits the buffer becomes one frame, 18
  // bytes longer than its plaintext.
  rdr::MemOutStream sink;
  AesGcmOutStream out(&sink, bufSize);
  out.setKey(mbufOf(key), nonce.data());
  for (const Bytes& m : msgs) {
    out.writeBytes(m.data(), int(m.size()));
    out.flush();
  }
  return bytesOf(sink);
}

// The published GCM test cases (AES-128 case 3, AES-256 case 15):
// the ciphertext is the published one; the tag covers our length field, so
// it is checked against the library's one-shot GCM, which in turn gives the
// published tag for the published (empty) additional data.
TEST(AesGcmStream, KnownAnswer) {
  const Bytes plain = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  struct Case {
    const char* key;
    const char* cipher;
    const char* tag;
  } cases[] = {
      {kKey128,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {kKey256,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Bytes key = fromHex(c.key), nonce = fromHex(kNonce);
    Bytes published = fromHex(c.cipher);
    Bytes publishedTag = fromHex(c.tag);
    // The reference itself is checked first, with empty additional data, against the published
    // values. Only then can its tag over our length field serve as the expected one.
    Bytes ref = oneShot(key, nonce, {}, plain);
    ASSERT_EQ(Bytes(ref.begin(), ref.begin() + 64), published);
    ASSERT_EQ(Bytes(ref.begin() + 64, ref.end()), publishedTag);

    Bytes frame = sealed(key, nonce, {plain});
    ASSERT_EQ(frame.size(), 2u + 64 + 16);
    EXPECT_EQ(frame[0], 0x00);
    EXPECT_EQ(frame[1], 0x40);
    EXPECT_EQ(Bytes(frame.begin() + 2, frame.begin() + 66), published);
    // Additional data enters the tag but not the ciphertext, so the ciphertext still matches the
    // published one while the tag is computed anew over 00 40, the length 64.
    Bytes withLen = oneShot(key, nonce, {0x00, 0x40}, plain);
    EXPECT_EQ(Bytes(frame.begin() + 66, frame.end()), Bytes(withLen.begin() + 64, withLen.end()));

    rdr::MemInStream src(frame.data(), int(frame.size()));
    AesGcmInStream in(&src, 0);
    in.setKey(mbufOf(key), nonce.data());
    EXPECT_EQ(readN<Bytes>(in, 64), plain);
  }
}

TEST(AesGcmStream, NonceStepsLittleEndianPerMessage) {
  Bytes key = fromHex(kKey128);
  // Read little-endian the nonce starts as 0x07ff; one step gives 0x0800, bytes 00 08, so the
  // carry into the second byte is covered too.
  Bytes nonce = fromHex("ff0700000000000000000000");
  Bytes frames = sealed(key, nonce, {{'a'}, {'b'}});
  Bytes second = oneShot(key, fromHex("000800000000000000000000"), {0x00, 0x01}, {'b'});
  ASSERT_EQ(frames.size(), 2u * 19);
  // A frame here is 2 + 1 + 16 = 19 bytes. Past the second length field lie one ciphertext byte
  // and the tag, the same layout that oneShot returns.
  EXPECT_EQ(Bytes(frames.begin() + 19 + 2, frames.end()), second);
}

TEST(AesGcmStream, TamperingFailsAuthentication) {
  Bytes key = fromHex(kKey256), nonce = fromHex(kNonce);
  Bytes good = sealed(key, nonce, {Bytes(40, 'x')});
  // Length field (40 -> 8: the tag then lies elsewhere), first and last
  // ciphertext byte, first and last tag byte.
  struct Flip {
    size_t at;
    unsigned char mask;
  } flips[] = {{1, 0x20}, {2, 0x01}, {41, 0x80}, {42, 0x01}, {57, 0x40}};
  // The frame has 58 bytes: ciphertext at 2 to 41, tag at 42 to 57. Flipping 0x20 in byte 1 turns
  // 0x28 into 0x08, so bytes 10 to 25 are taken for the tag; enough bytes are there for the error
  // to be a failed tag and not missing input.
  for (const Flip& f : flips) {
    SCOPED_TRACE(f.at);
    Bytes bad = good;
    bad[f.at] ^= f.mask;
    rdr::MemInStream src(bad.data(), int(bad.size()));
    AesGcmInStream in(&src, 0);
    in.setKey(mbufOf(key), nonce.data());
    EXPECT_EQ(errorOf([&] { in.readU8(); }), "AES authentication failure");
    // No plaintext of the message ever shows.
    EXPECT_EQ(in.nUnread(), 0);
  }
}

// Chunks of 1, 15, 17 and the rest, and byte by byte: the plaintext appears
// whole only after the last tag byte.
TEST(AesGcmStream, ChunkedArrivalDecryptsTheSame) {
  Bytes key = fromHex(kKey128), nonce = fromHex(kNonce);
  Bytes msg(100);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<unsigned char>(i * 7);
  Bytes frames = sealed(key, nonce, {msg, {'z'}});
  const int firstLen = 2 + 100 + 16;
  for (const std::vector<int>& steps : {std::vector<int>{1, 15, 17, 1000}, std::vector<int>{1}}) {
    test::DripInStream drip(frames);
    AesGcmInStream in(&drip, 0);
    in.setKey(mbufOf(key), nonce.data());
    size_t step = 0;
    while (!in.check(false, 1)) {
      ASSERT_LT(drip.pos(), firstLen);
      // The last step repeats when the list runs out, so {1} feeds single bytes.
      drip.arrive(steps[step < steps.size() ? step : steps.size() - 1]);
      step++;
    }
    // In the first run the 1000-byte step also delivers the second frame, yet only the 118 bytes
    // of the first may have been taken from the source.
    EXPECT_EQ(drip.pos(), firstLen);
    EXPECT_EQ(in.nUnread(), 100);
    EXPECT_EQ(readN<Bytes>(in, 100), msg);
    drip.arrive(1000);
    EXPECT_EQ(in.readU8(), 'z');
  }
}

// A message that reaches the end of the buffer while plaintext of the one
// before is still unread: the ciphertext must not be decrypted past the
// buffer's end.
TEST(AesGcmStream, LateMessageWaitsForRoomInTheBuffer) {
  Bytes key = fromHex(kKey128), nonce = fromHex(kNonce);
  Bytes first(10, 'f'), second(95, 's');
  Bytes frames = sealed(key, nonce, {first, second});
  rdr::MemInStream src(frames.data(), int(frames.size()));
  AesGcmInStream in(&src, 100);
  in.setKey(mbufOf(key), nonce.data());
  // Asking for 11 bytes sends the reader on to the second message with the first unread. As 10 +
  // 95 = 105 exceeds the buffer of 100, only the first 10 bytes may show until they are read.
  EXPECT_TRUE(in.check(false, 11));
  EXPECT_EQ(in.nUnread(), 10);
  EXPECT_EQ(readN<Bytes>(in, 10), first);
  EXPECT_EQ(readN<Bytes>(in, 95), second);
}

TEST(AesGcmStream, HandOverBetweenChunks) {
  Bytes key = fromHex(kKey256), nonce = fromHex(kNonce);
  Bytes msg(70, 'm');
  rdr::MemOutStream sink;
  rdr::MemOutStream outState;
  {
    AesGcmOutStream out(&sink, 0);
    out.setKey(mbufOf(key), nonce.data());
    out.writeBytes("head", 4);
    out.flush();
    out.writeBytes(msg.data(), 30);
    // The state is taken with 30 bytes of the second message pending. They must travel in it and
    // not reach the sink when this stream is destroyed, or the frames would differ from those of a
    // single stream.
    out.serialize(outState);
  }
  AesGcmOutStream out2(&sink, 0);
  rdr::MemInStream os(outState.data(), outState.length());
  out2.unserialize(os);
  out2.writeBytes(msg.data() + 30, 40);
  out2.flush();
  Bytes frames = bytesOf(sink);
  EXPECT_EQ(frames, sealed(key, nonce, {{'h', 'e', 'a', 'd'}, msg}));

  test::DripInStream drip(frames);
  drip.arrive(2 + 4 + 16 + 2 + 21);  // the first message and 21 payload bytes
  rdr::MemOutStream inState;
  {
    AesGcmInStream in(&drip, 0);
    in.setKey(mbufOf(key), nonce.data());
    EXPECT_EQ(readN<Bytes>(in, 4), (Bytes{'h', 'e', 'a', 'd'}));
    // This call takes in the 21 payload bytes: one block of 16 can be decrypted, 5 wait for the
    // rest of theirs. The state has to carry both, since the source will not deliver them again.
    EXPECT_FALSE(in.check(false, 1));
    in.serialize(inState);
  }
  AesGcmInStream in2(&drip, 0);
  rdr::MemInStream is(inState.data(), inState.length());
  in2.unserialize(is);
  drip.arrive(17);
  EXPECT_FALSE(in2.check(false, 1));
  drip.arrive(1000);
  EXPECT_EQ(readN<Bytes>(in2, 70), msg);
}

// Every field that steers memory access is checked before it is used.
TEST(AesGcmStream, CorruptHandOverStateRefused) {
  Bytes key = fromHex(kKey128), nonce = fromHex(kNonce);
  Bytes frames = sealed(key, nonce, {Bytes(64, 'p')});
  test::DripInStream drip(frames);
  drip.arrive(2 + 20);  // 20 bytes of ciphertext, 16 of them decrypted
  AesGcmInStream in(&drip, 0);
  in.setKey(mbufOf(key), nonce.data());
  EXPECT_FALSE(in.check(false, 1));
  rdr::MemOutStream good;
  in.serialize(good);
  const Bytes state = bytesOf(good);
  // Base: 38 bytes of fields, 16 of plaintext, 20 of ciphertext.
  const size_t gcm = 38 + 16 + 20;
  ASSERT_EQ(state.size(), gcm + 12 + 4 + 1 + 16 + 4 + 16 + 4 + 1 + 278 + 1 + 4 + 320 + 4);
  // The offsets add up the widths above: 12 + 4 + 1 + 16 = 33 leads to the unprocessed count,
  // another 4 + 16 + 4 + 1 to the key schedule at 58. A change of the state format has to be
  // followed here.
  const size_t keyBits = gcm + 12, unprocLen = gcm + 33, aes = gcm + 58;
  const size_t rounds = aes, rkOffset = aes + 4, gcmMode = state.size() - 4;

  // The saved 128-bit key has 10 rounds and 11 * 16 = 176 bytes of round keys. Key bits of 256
  // would need 14 rounds, and 13 rounds fit no AES key. The offset counts 32-bit words: 25 words
  // are 100 bytes, and 100 + 176 = 276 passes the buffer's 272.
  const BadField cases[] = {
      {"plain ahead of cipher", 34, 4, 4, "TaggedInStream: inconsistent state"},
      {"key bits", keyBits, 4, 256, "AES-GCM state: rounds do not match the key length"},
      {"key bits", keyBits, 4, 64, "AES-GCM state: bad key length"},
      {"unprocessed", unprocLen, 4, 17, "AES-GCM state: bad cipher state"},
      {"rounds", rounds, 4, 13, "AES key schedule: bad number of rounds"},
      {"rounds", rounds, 4, 0xffffffff, "AES key schedule: bad number of rounds"},
      {"offset", rkOffset, 2, 100, "AES key schedule: round keys exceed the key buffer"},
      {"offset", rkOffset, 2, 25, "AES key schedule: round keys exceed the key buffer"},
      {"gcm mode", gcmMode, 4, 7, "AES-GCM state: bad mode"},
  };
  for (const BadField& b : cases) {
    SCOPED_TRACE(b.what);
    Bytes s = state;
    putBe(s, b.at, b.width, b.value);
    rdr::MemInStream is(s.data(), int(s.size()));
    AesGcmInStream fresh(&drip, 0);
    EXPECT_EQ(errorOf([&] { fresh.unserialize(is); }), b.error);
  }
  // Round keys beyond the key buffer's 272 bytes get the same clear error.
  Bytes s = state;
  s[rkOffset] = 0x01;
  s[rkOffset + 1] = 0x10;
  rdr::MemInStream is(s.data(), int(s.size()));
  AesGcmInStream fresh(&drip, 0);
  EXPECT_EQ(errorOf([&] { fresh.unserialize(is); }),
            "AES key schedule: round keys exceed the key buffer");

  // Partial decryption that does not end on a block boundary.
  Bytes odd = state;
  putBe(odd, 30, 4, 0);  // plaintext count 0 with 20 bytes of ciphertext
  // The 16 plaintext bytes are cut out along with their count, so that the fields behind them are
  // still read from the right places.
  Bytes shifted(odd.begin(), odd.begin() + 38);
  shifted.insert(shifted.end(), odd.begin() + 38 + 16, odd.end());
  rdr::MemInStream is2(shifted.data(), int(shifted.size()));
  AesGcmInStream fresh2(&drip, 0);
  EXPECT_EQ(errorOf([&] { fresh2.unserialize(is2); }),
            "AES-GCM state: inconsistent decryption state");
}

TEST(AesGcmStreamDeathTest, KeyLengthAndRekeyingChecked) {
  rdr::MemOutStream sink;
  Bytes nonce = fromHex(kNonce);
  // 24 bytes would be a valid AES-192 key, but these streams take only 16 or 32.
  EXPECT_DEATH(
      {
        AesGcmOutStream out(&sink, 0);
        out.setKey(mbufOf(Bytes(24, 1)), nonce.data());
      },
      "\\(key.length\\(\\) == 16\\) \\|\\| \\(key.length\\(\\) == 32\\)");
  EXPECT_DEATH(
      {
        AesGcmOutStream out(&sink, 0);
        out.setKey(mbufOf(Bytes(16, 1)), nonce.data());
        out.writeU8(1);
        out.setKey(mbufOf(Bytes(16, 1)), nonce.data());
      },
      "!plainLen\\(\\)");
  Bytes frames = sealed(Bytes(16, 1), nonce, {Bytes(30, 'a')});
  // Five bytes bring the length field and 3 of the 30 payload bytes; check has to run to take them
  // in, which puts the reader inside a message.
  EXPECT_DEATH(
      {
        test::DripInStream drip(frames);
        drip.arrive(5);
        AesGcmInStream in(&drip, 0);
        in.setKey(mbufOf(Bytes(16, 1)), nonce.data());
        in.check(false, 1);
        in.setKey(mbufOf(Bytes(16, 1)), nonce.data());
      },
      "!inMsg");
}

}  // namespace
}  // namespace crypto
