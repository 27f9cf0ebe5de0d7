// Record protection: the wire form of a record computed here with the
// primitives, round trips through both kinds, and refused records.
#include "tools/v5client/RecordStreams.h"

#include <gtest/gtest.h>
#include <mbedtls/gcm.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "tools/refviewer/ViewerError.h"

namespace v5client {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out so that they outlast the stream.
Bytes wireOf(rdr::MemOutStream& os) {
  const auto* p = static_cast<const uint8_t*>(os.data());
  return Bytes(p, p + os.length());
}

// Only the first 32 bytes are listed and the rest are zero. AES-GCM uses the first 16 or 32, HMAC
// all 64.
const unsigned char kKey[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Low bytes 0xff: the little-endian step carries into the next byte.
const unsigned char kNonce[16] = {0xff, 0xff, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

enum class Kind { Gcm128, Gcm256, Hmac };

// Used for writer and reader alike, so both start from the same counter. AES-GCM takes the first
// 12 bytes of kNonce, HMAC all 16.
void keyBoth(RecordKey& key, Kind kind) {
  if (kind == Kind::Hmac)
    key.setHmacSha1(kKey, kNonce);
  else
    key.setAesGcm(kKey, kind == Kind::Gcm128 ? 16 : 32, kNonce);
}

// Two records as the stream writes them.
Bytes twoRecords(Kind kind, const std::string& a, const std::string& b) {
  rdr::MemOutStream wire;
  RecordOutStream out(&wire);
  keyBoth(out.key(), kind);
  out.writeBytes(a.data(), int(a.size()));
  // Each flush closes a record, so the two texts never share one.
  out.flush();
  out.writeBytes(b.data(), int(b.size()));
  out.flush();
  EXPECT_EQ(out.recordsSent(), 2);
  return wireOf(wire);
}

TEST(V5Records, AesGcmRecordsAreLengthCiphertextTagWithASteppedLittleEndianNonce) {
  for (Kind kind : {Kind::Gcm128, Kind::Gcm256}) {
    int keyLen = kind == Kind::Gcm128 ? 16 : 32;
    Bytes wire = twoRecords(kind, "hello", "world!");
    // The first record takes 2 + 5 + 16 = 23 bytes, which is where the loop below finds the
    // second.
    ASSERT_EQ(wire.size(), size_t(2 + 5 + 16 + 2 + 6 + 16));
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    ASSERT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, kKey, unsigned(keyLen) * 8), 0);
    unsigned char nonce[12];
    std::memcpy(nonce, kNonce, 12);
    for (const auto& [at, plain] : {std::pair<size_t, std::string>{0, "hello"}, {23, "world!"}}) {
      size_t n = plain.size();
      EXPECT_EQ(wire[at], 0);
      EXPECT_EQ(wire[at + 1], n);
      Bytes ct(n), tag(16);
      // The two length bytes are taken from the wire as additional data, so the tag expected here
      // covers the length as well as the ciphertext.
      ASSERT_EQ(mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, n, nonce, 12, &wire[at], 2,
                                          reinterpret_cast<const unsigned char*>(plain.data()),
                                          ct.data(), 16, tag.data()),
                0);
      EXPECT_EQ(Bytes(wire.begin() + long(at) + 2, wire.begin() + long(at + 2 + n)), ct);
      EXPECT_EQ(Bytes(wire.begin() + long(at + 2 + n), wire.begin() + long(at + 2 + n + 16)), tag);
      // ff ff 03 -> 00 00 04
      for (unsigned char& b : nonce)
        if (++b) break;
    }
    mbedtls_gcm_free(&gcm);
  }
}

TEST(V5Records, HmacRecordsArePlainWithATagOverCounterLengthAndPayload) {
  Bytes wire = twoRecords(Kind::Hmac, "abc", "defg");
  // The first record fills bytes 0 to 24. The second has its length at 25, its payload at 27 and
  // its tag from 31 to the end at 51.
  ASSERT_EQ(wire.size(), size_t(2 + 3 + 20 + 2 + 4 + 20));
  EXPECT_EQ(std::string(wire.begin() + 2, wire.begin() + 5), "abc");
  unsigned char counter[16];
  std::memcpy(counter, kNonce, 16);
  // One step by hand: ff ff 03 becomes 00 00 04, with the carry passing through both low bytes.
  counter[0] = counter[1] = 0;
  counter[2]++;  // the second record's counter
  crypto::HmacSha mac(160, 64, kKey);
  mac.update(16, counter);
  mac.update(2, &wire[25]);
  mac.update(4, &wire[27]);
  Bytes tag(20);
  mac.final(tag.data(), 20);
  EXPECT_EQ(Bytes(wire.begin() + 31, wire.end()), tag);
}

// Opens the wire bytes with a fresh reader and returns the first n plaintext bytes; a refused
// record surfaces as ViewerError. Records are read only as needed, so a bad one beyond n goes
// unnoticed.
std::string readAll(const Bytes& wire, Kind kind, int n) {
  rdr::MemInStream raw(wire.data(), int(wire.size()));
  RecordInStream in(&raw);
  keyBoth(in.key(), kind);
  std::string got(size_t(n), '\0');
  const uint8_t* p = in.readBytes(got.data(), n);
  if (p != reinterpret_cast<const uint8_t*>(got.data())) std::memcpy(got.data(), p, size_t(n));
  return got;
}

TEST(V5Records, RoundTripsAcrossRecordsAndLargeWrites) {
  // More than the 65535 bytes a single record can carry, so the read has to join several.
  std::string big(70000, 'x');
  // As 31 is odd, the pattern repeats every 256 bytes. 1000 is not a multiple of that, so a lost
  // or swapped full record would show.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 31);
  for (Kind kind : {Kind::Gcm128, Kind::Gcm256, Kind::Hmac}) {
    rdr::MemOutStream wire;
    RecordOutStream out(&wire, 1000);
    keyBoth(out.key(), kind);
    out.writeBytes(big.data(), int(big.size()));
    out.writeU32(0x01020304);
    out.flush();
    // 70000 bytes fill 70 records of 1000, and the four bytes of the u32 need at least one more.
    EXPECT_GT(out.recordsSent(), 70);
    Bytes bytes = wireOf(wire);
    std::string got = readAll(bytes, kind, int(big.size()) + 4);
    EXPECT_EQ(got.substr(0, big.size()), big);
    EXPECT_EQ(got.substr(big.size()), std::string("\x01\x02\x03\x04", 4));
  }
}

TEST(V5Records, CorruptedReplayedAndEmptyRecordsAreRefused) {
  for (Kind kind : {Kind::Gcm128, Kind::Hmac}) {
    Bytes good = twoRecords(kind, "first", "second");
    // A flipped payload bit.
    Bytes flipped = good;
    // Index 3 is the second payload byte, just after the two length bytes.
    flipped[3] ^= 0x40;
    EXPECT_THROW(readAll(flipped, kind, 5), refviewer::ViewerError);
    // The tag hook.
    rdr::MemOutStream wire;
    RecordOutStream out(&wire);
    keyBoth(out.key(), kind);
    // The hook spoils the tag alone, so this shows that a correct payload is refused too.
    out.corruptNextRecord();
    out.writeBytes("first", 5);
    out.flush();
    EXPECT_THROW(readAll(wireOf(wire), kind, 5), refviewer::ViewerError);
    // The first record again in place of the second: its nonce has passed.
    Bytes replayed(good.begin(),
                   good.begin() + long(good.size() - (2 + 6 + (kind == Kind::Hmac ? 20 : 16))));
    // A separate copy, because a vector must not insert a range of its own elements into itself.
    Bytes first = replayed;
    replayed.insert(replayed.end(), first.begin(), first.end());
    // Five bytes need just the first record, which is still good. Asking for ten reaches the
    // repeat, by which time the reader's counter has stepped.
    EXPECT_EQ(readAll(replayed, kind, 5), "first");
    EXPECT_THROW(readAll(replayed, kind, 10), refviewer::ViewerError);
    // A record is never empty.
    Bytes empty = {0, 0};
    // Enough bytes follow for either tag size, so the zero length is what gets refused and not a
    // stream that ends early.
    empty.resize(2 + 20);
    EXPECT_THROW(readAll(empty, kind, 1), refviewer::ViewerError);
  }
}

TEST(V5Records, UnkeyedStreamsRefuseToCarryData) {
  rdr::MemOutStream wire;
  RecordOutStream out(&wire);
  // This only fills the buffer; the missing key is noticed at the flush, when the record is
  // sealed.
  out.writeBytes("x", 1);
  EXPECT_THROW(out.flush(), std::logic_error);
  Bytes some = {0, 1, 'x'};
  rdr::MemInStream raw(some.data(), int(some.size()));
  RecordInStream in(&raw);
  // The reader reports a protocol error before it looks at the record, while the writer above
  // throws logic_error for misuse by its own caller.
  EXPECT_THROW(in.readU8(), refviewer::ViewerError);
}

}  // namespace
}  // namespace v5client
