/*
 * Computes DES on 64-bit words with tables that are built at compile time from the standard's
 * permutations and S-boxes. A key is first turned into sixteen round keys, stored in the order in
 * which they will be used. Decryption therefore differs only in the schedule, and one block
 * function serves both directions. That function permutes the block, runs sixteen rounds and
 * applies the inverse permutation. The schedule holds all the state between calls, and the shared
 * tables are constant.
 */
#include "kqcore/base/plat/Des.h"

#include <cstring>

#include "kqcore/base/plat/String.h"

namespace plat {

namespace {

// FIPS 46-3 tables; bit numbers count from 1 at the most significant bit.
constexpr unsigned char kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Output bit i + 1 of the round function is S-box output bit kP[i].
constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Selects 56 of the 64 key bits. No entry is a multiple of 8, so with the numbering used in
// desMakeSchedule the bit 0x80 of each key byte has no effect.
constexpr unsigned char kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Selects 48 of the 56 rotated bits. The first 24 entries are at most 28 and the rest are above,
// so each word of a round key comes from one half.
constexpr unsigned char kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Running totals of the per-round rotations 1, 1, 2, 2 and so on. The last total, 28, is a full
// turn of a 28-bit half.
constexpr unsigned char kTotalShift[16] = {1,  2,  4,  6,  8,  10, 12, 14,
                                           15, 17, 19, 21, 23, 25, 27, 28};

// Each box is four rows of 16 values, stored one row after another.
constexpr unsigned char kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Lookup tables in which an entry is already the permuted result, so that using them takes only OR
// operations.
struct Tables {
  // S-box j merged with P: 6-bit input (first bit most significant) -> 32-bit word.
  uint32_t sp[8][64];
  // For permutation of a 64-bit block, one table entry per input bit.
  uint64_t ip[64];
  uint64_t fp[64];
};

// Bit n in the standard's numbering, where 1 is the most significant. n must be 1 to 32, as 0
// would give a negative shift; bit64 likewise takes 1 to 64.
constexpr uint32_t bit32(int n) {
  return 0x80000000u >> (n - 1);
}
constexpr uint64_t bit64(int n) {
  return 0x8000000000000000ull >> (n - 1);
}

constexpr Tables makeTables() {
  Tables t{};
  for (int j = 0; j < 8; j++) {
    for (int b = 0; b < 64; b++) {
      // The outer two bits of the input give the row and the middle four the column. For b = 45,
      // binary 101101, the row is 3 and the column 6; box 0 holds 1 there, and P moves that bit to
      // output bit 31, so sp[0][45] is 2.
      int row = ((b >> 4) & 2) | (b & 1);
      int col = (b >> 1) & 15;
      int v = kSbox[j][row * 16 + col];
      // Box 0 fills the top four bits of the word and box 7 the lowest four.
      uint32_t s = uint32_t(v) << (28 - 4 * j);
      uint32_t out = 0;
      for (int i = 0; i < 32; i++)
        if (s & bit32(kP[i])) out |= bit32(i + 1);
      t.sp[j][b] = out;
    }
  }
  // Output bit i+1 of IP is input bit kIp[i]; FP is its inverse.
  for (int i = 0; i < 64; i++) {
    // For i = 0, kIp[0] is 58: input bit 58 goes to output bit 1, and fp sends bit 1 back to 58.
    t.ip[kIp[i] - 1] = bit64(i + 1);
    t.fp[i] = bit64(kIp[i]);
  }
  return t;
}

constexpr Tables kTables = makeTables();

// Entry i is the output bit to set when input bit i + 1 is set.
uint64_t permute(const uint64_t table[64], uint64_t in) {
  uint64_t out = 0;
  for (int i = 0; i < 64; i++)
    if (in & bit64(i + 1)) out |= table[i];
  return out;
}

void desMakeSchedule(DesSchedule* ks, const unsigned char key[8], bool encrypt) {
  desClearSchedule(ks);
  // Key bit k (from 0) is the bit of value 2^(k mod 8) of key byte k / 8.
  unsigned char pc1[56];
  for (int i = 0; i < 56; i++) {
    // The first entry, 57, gives k = 56, which is the lowest bit of key[7].
    int k = kPc1[i] - 1;
    pc1[i] = (key[k / 8] >> (k % 8)) & 1;
  }
  for (int round = 0; round < 16; round++) {
    int shift = kTotalShift[round];
    unsigned char cd[56];
    for (int i = 0; i < 28; i++) {
      // Both halves rotate left separately, each time from the unrotated bits, so no round depends
      // on the one before.
      cd[i] = pc1[(i + shift) % 28];
      cd[28 + i] = pc1[28 + (i + shift) % 28];
    }
    // Eight 6-bit groups, four per word.
    uint32_t w[2] = {0, 0};
    // Bits fill each word from bit 23 down, so the first group lies in bits 23 to 18 and the top
    // byte stays zero. feistel relies on this layout.
    for (int i = 0; i < 48; i++)
      if (cd[kPc2[i] - 1]) w[i / 24] |= 1u << (23 - i % 24);
    // For decryption the first round key goes to slot 15, which lets desCryptBlock always read
    // upward from slot 0.
    int slot = encrypt ? round : 15 - round;
    ks->k[2 * slot] = w[0];
    ks->k[2 * slot + 1] = w[1];
  }
}

uint32_t feistel(uint32_t r, const uint32_t* key) {
  // Expansion: R with its last bit in front and its first bit behind, 34 bits.
  uint64_t x = (uint64_t(r & 1) << 33) | (uint64_t(r) << 1) | (r >> 31);
  uint32_t out = 0;
  for (int j = 0; j < 8; j++) {
    // Neighbouring groups overlap by two bits, since the window is six wide and moves by four. For
    // r = 1, group 0 is 32 and group 7 is 2: the last bit of R appears at both ends.
    uint32_t e = uint32_t(x >> (28 - 4 * j)) & 0x3f;
    uint32_t k = (key[j / 4] >> (18 - 6 * (j % 4))) & 0x3f;
    // OR is enough to combine the boxes, because P gives each box its own four output bits.
    out |= kTables.sp[j][e ^ k];
  }
  return out;
}

}  // namespace

void desSetKeyEncrypt(DesSchedule* ks, const unsigned char key[8]) {
  desMakeSchedule(ks, key, true);
}

void desSetKeyDecrypt(DesSchedule* ks, const unsigned char key[8]) {
  desMakeSchedule(ks, key, false);
}

void desCryptBlock(const DesSchedule* ks, const unsigned char in[8], unsigned char out[8]) {
  uint64_t block = 0;
  // The block is big-endian: in[0] ends up in the top byte. All input is read before any output is
  // written, which is what allows out to be in.
  for (int i = 0; i < 8; i++) block = (block << 8) | in[i];
  block = permute(kTables.ip, block);
  uint32_t l = uint32_t(block >> 32);
  uint32_t r = uint32_t(block);
  for (int round = 0; round < 16; round++) {
    // The new right half needs the old left half, so it is held in t until l has been overwritten.
    uint32_t t = l ^ feistel(r, &ks->k[2 * round]);
    l = r;
    r = t;
  }
  // The last swap is undone: the preoutput block is R16 L16.
  block = permute(kTables.fp, (uint64_t(r) << 32) | l);
  for (int i = 7; i >= 0; i--) {
    out[i] = static_cast<unsigned char>(block);
    block >>= 8;
  }
}

void desClearSchedule(DesSchedule* ks) {
  // Round keys are key material: the wipe must not be optimised away.
  secureZero(ks, sizeof(*ks));
}

// The copy is key material too and needs its own desClearSchedule; wiping ks does not reach it.
void desSaveSchedule(const DesSchedule* ks, DesSchedule* copy) {
  *copy = *ks;
}

void desLoadSchedule(DesSchedule* ks, const DesSchedule* copy) {
  *ks = *copy;
}

}  // namespace plat
