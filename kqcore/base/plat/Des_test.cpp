/*
 * Checks the cipher against published vectors, a long chained computation and its own inverse. The
 * chain feeds each result into the next block, so an error in any step would carry through to the
 * final comparison. Further tests cover the key bits that are ignored, and saving and loading a
 * schedule.
 */
#include "kqcore/base/plat/Des.h"

#include <gtest/gtest.h>

#include <cstring>

namespace plat {
namespace {

// Mirrors a byte: 0x01 becomes 0x80 and 0x13 becomes 0xC8. Applied to standard key bytes, it gives
// the bit order that the key setup expects.
unsigned char reverseBits(unsigned char b) {
  unsigned char r = 0;
  for (int i = 0; i < 8; i++)
    if (b & (1 << i)) r |= static_cast<unsigned char>(0x80 >> i);
  return r;
}

void encrypt(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]) {
  DesSchedule ks;
  desSetKeyEncrypt(&ks, key);
  desCryptBlock(&ks, in, out);
}

// Standard DES vectors; our key convention takes each key byte bit-reversed.
TEST(Des, StandardVectorsWithReversedKeyBytes) {
  struct Case {
    unsigned char stdKey[8];
    unsigned char plain[8];
    unsigned char cipher[8];
  } cases[] = {
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
       {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74},
       {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15}},
      {{0x80, 0xC4, 0xA2, 0xE6, 0x91, 0xD5, 0xB3, 0xF7},
       {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74},
       {0x8F, 0x93, 0x97, 0x8F, 0x08, 0x00, 0x04, 0x7D}},
      {{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1},
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
       {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}},
  };
  // The second key is the first with its bytes mirrored, so after the reversal the cipher receives
  // 01 23 45 and so on unchanged.
  for (const Case& c : cases) {
    unsigned char key[8];
    for (int i = 0; i < 8; i++) key[i] = reverseBits(c.stdKey[i]);
    unsigned char out[8];
    encrypt(key, c.plain, out);
    EXPECT_EQ(0, std::memcmp(out, c.cipher, 8));

    DesSchedule ks;
    desSetKeyDecrypt(&ks, key);
    desCryptBlock(&ks, out, out);  // in place
    EXPECT_EQ(0, std::memcmp(out, c.plain, 8));
  }
}

// A chain of 1000 blocks under pseudo-random keys, alternating encryption and
// decryption; the final block was computed with an independent standard DES
// (keys bit-reversed). One wrong round key or table entry changes it.
TEST(Des, LongChainMatchesReferenceImplementation) {
  unsigned x = 12345;
  // Unsigned arithmetic wraps by definition, so the sequence is the same on each run.
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return static_cast<unsigned char>(x >> 16);
  };
  unsigned char chain[8] = {0};
  for (int n = 0; n < 1000; n++) {
    unsigned char key[8];
    for (int i = 0; i < 8; i++) {
      // The order of these two draws is part of the expected result: swapping them would change
      // the keys, the data and the final block.
      key[i] = next();
      chain[i] ^= next();
    }
    DesSchedule ks;
    if (n % 2 == 0)
      desSetKeyEncrypt(&ks, key);
    else
      desSetKeyDecrypt(&ks, key);
    unsigned char before[8];
    // Taken before the call, which overwrites chain in place.
    std::memcpy(before, chain, 8);
    desCryptBlock(&ks, chain, chain);

    // Every step undoes with the opposite schedule.
    DesSchedule inverse;
    if (n % 2 == 0)
      desSetKeyDecrypt(&inverse, key);
    else
      desSetKeyEncrypt(&inverse, key);
    unsigned char back[8];
    desCryptBlock(&inverse, chain, back);
    // Stops at the first failing step, because later blocks build on this one; n tells which step
    // it was.
    ASSERT_EQ(0, std::memcmp(back, before, 8)) << n;
  }
  const unsigned char want[8] = {0x9b, 0xe1, 0x69, 0x9f, 0x54, 0xa8, 0x1d, 0x08};
  EXPECT_EQ(0, std::memcmp(chain, want, 8));
}

TEST(Des, ParityBitsAreTheHighBits) {
  const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char base[8];
  encrypt(key, in, base);
  for (int i = 0; i < 8; i++) {
    unsigned char k2[8], out[8];
    std::memcpy(k2, key, 8);
    k2[i] ^= 0x80;
    encrypt(k2, in, out);
    EXPECT_EQ(0, std::memcmp(out, base, 8)) << i;
    // k2[i] already has its top bit flipped, so 0x81 restores that bit and flips the lowest one.
    // Byte 0 goes from 0x01 to 0x81 and then to 0x00, a change the cipher must notice.
    k2[i] ^= 0x81;
    encrypt(k2, in, out);
    EXPECT_NE(0, std::memcmp(out, base, 8)) << i;
  }
}

TEST(Des, SavedScheduleLoadsBack) {
  const unsigned char key[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  const unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  DesSchedule ks, saved, loaded;
  desSetKeyEncrypt(&ks, key);
  desSaveSchedule(&ks, &saved);
  // Wiping the original before loading shows that the saved copy stands on its own.
  desClearSchedule(&ks);
  desLoadSchedule(&loaded, &saved);
  unsigned char a[8], b[8];
  encrypt(key, in, a);
  desCryptBlock(&loaded, in, b);
  EXPECT_EQ(0, std::memcmp(a, b, 8));
}

}  // namespace
}  // namespace plat
