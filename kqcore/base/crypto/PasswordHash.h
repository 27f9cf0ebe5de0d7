// Stored password hashes ("P2a": PBKDF2 with HMAC-SHA-512 over a random salt)
// and the PBKDF2 engine (RFC 8018) behind them.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/MBuf.h"

namespace crypto {

struct DerivedKey {
  plat::MBuf<unsigned char> key{0, true};
  uint32_t rounds = 0;
  plat::MBuf<unsigned char> salt{0, true};
  int hashLength = 0;
};

// 87 bytes: "P2a", rounds (u32 big-endian), 16 salt bytes, 64 key bytes.
constexpr int kP2aHashLength = 87;
constexpr uint32_t kP2aMaxRounds = 20000000;

// New hash with a fresh salt. Rounds below 1 take `PasswordHashRounds`;
// more than 20000000 are cut. A null password gives an empty buffer.
plat::MBuf<unsigned char> makeP2aHash(const char* password, int rounds);
// True when `stored` is a well-formed P2a hash of `password`; never throws
// for bad stored values. The key comparison takes constant time.
bool checkP2aHash(const char* password, int storedLen, const unsigned char* stored);
bool isP2aHash(int storedLen, const unsigned char* stored);

DerivedKey pbkdf2(const char* password, const plat::MBuf<unsigned char>& salt, uint32_t rounds,
                  int keyLen, int digestBits);
// A fresh random salt and as many rounds (a multiple of 10000, at most
// 10000000, at least 10000) as fit in `budgetMs`.
DerivedKey pbkdf2Timed(const char* password, int keyLen, int saltLen, int budgetMs, int digestBits);

}  // namespace crypto
