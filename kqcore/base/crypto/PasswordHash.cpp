/*
 * Derives keys with PBKDF2 over HMAC-SHA, and builds and checks the 87-byte P2a records made from
 * them. Both pbkdf2 functions place the salt in a DerivedKey, lend that to a Pbkdf2Engine by
 * reference, run firstRound once, add the remaining rounds with moreRounds and finally cut the key
 * to the requested length. makeP2aHash and checkP2aHash call pbkdf2 with the same digest and key
 * length, so a record can be recomputed from the rounds and salt it carries.
 */
#include "kqcore/base/crypto/PasswordHash.h"

#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"

namespace crypto {

namespace {

constexpr int kSaltLen = 16;
constexpr int kKeyLen = 64;

void randomBytes(unsigned char* out, int len) {
  // The stream keeps the process-wide generator locked until this function returns, so the slow
  // derivation afterwards runs without that lock.
  RandomStream rs;
  while (len > 0) {
    int n = len > 16 ? 16 : len;
    const uint8_t* p = rs.readBytes(out, n);
    if (p != out) std::memcpy(out, p, size_t(n));
    out += n;
    len -= n;
  }
}

// Keeps U (the last HMAC output) per block next to T, so that rounds can be
// added in batches.
class Pbkdf2Engine {
 public:
  Pbkdf2Engine(const char* password, DerivedKey& dk, int keyLen, int digestBits)
      : mac_(digestBits, plat::strLen(password), password ? password : ""),
        dk_(dk),
        h_(digestBits / 8) {
    dk_.hashLength = h_;
    // Rounds up to whole digest blocks: 25 key bytes with a 20-byte digest give (25 + 19) / 20 = 2
    // blocks, so 40 bytes are worked on until the caller resizes the key.
    blocks_ = (keyLen + h_ - 1) / h_;
    dk_.key.assign(nullptr, 0, blocks_ * h_);
    u_.assign(nullptr, 0, blocks_ * h_);
  }

  void firstRound() {
    for (int i = 0; i < blocks_; i++) {
      // PBKDF2 numbers its blocks from 1 and appends the number big-endian to the salt; block 0
      // here hashes salt plus 00 00 00 01.
      unsigned char counter[4] = {
          static_cast<unsigned char>((i + 1) >> 24), static_cast<unsigned char>((i + 1) >> 16),
          static_cast<unsigned char>((i + 1) >> 8), static_cast<unsigned char>(i + 1)};
      if (i > 0) mac_.reset();
      mac_.update(dk_.salt.length(), dk_.salt.data());
      mac_.update(4, counter);
      mac_.final(u_.data() + i * h_, h_);
      std::memcpy(dk_.key.data() + i * h_, u_.data() + i * h_, size_t(h_));
    }
    needReset_ = true;
    dk_.rounds = 1;
  }

  void moreRounds(uint32_t n) {
    for (int i = 0; i < blocks_; i++) {
      // Blocks do not depend on each other, so each one runs all n rounds before the next starts.
      // U stays in place afterwards, which lets a later call continue the chain.
      unsigned char* u = u_.data() + i * h_;
      unsigned char* t = dk_.key.data() + i * h_;
      for (uint32_t r = 0; r < n; r++) {
        if (needReset_) mac_.reset();
        needReset_ = true;
        mac_.update(h_, u);
        mac_.final(u, h_);
        for (int j = 0; j < h_; j++) t[j] ^= u[j];
      }
    }
    dk_.rounds += n;
  }

 private:
  HmacSha mac_;
  DerivedKey& dk_;
  int h_;
  int blocks_ = 0;
  bool needReset_ = false;
  plat::MBuf<unsigned char> u_{0, true};
};

}  // namespace

DerivedKey pbkdf2(const char* password, const plat::MBuf<unsigned char>& salt, uint32_t rounds,
                  int keyLen, int digestBits) {
  DerivedKey dk;
  dk.salt.assign(salt);
  Pbkdf2Engine engine(password, dk, keyLen, digestBits);
  engine.firstRound();
  if (rounds > 1) engine.moreRounds(rounds - 1);
  dk.key.resize(keyLen);
  return dk;
}

DerivedKey pbkdf2Timed(const char* password, int keyLen, int saltLen, int budgetMs,
                       int digestBits) {
  DerivedKey dk;
  dk.salt.assign(nullptr, 0, saltLen);
  randomBytes(dk.salt.data(), saltLen);
  Pbkdf2Engine engine(password, dk, keyLen, digestBits);
  engine.firstRound();
  plat::Time start = plat::getMonoTime();
  plat::Time budget = plat::Time(budgetMs) * 10000;
  // Together with the first round this makes 10000, keeping the total a multiple of 10000. The
  // clock is read only between batches, so the last batch may run past the budget.
  engine.moreRounds(9999);
  while (plat::getMonoTime() - start < budget && dk.rounds < 10000000) engine.moreRounds(10000);
  dk.key.resize(keyLen);
  return dk;
}

bool isP2aHash(int storedLen, const unsigned char* stored) {
  return storedLen == kP2aHashLength && stored && std::memcmp(stored, "P2a", 3) == 0;
}

plat::MBuf<unsigned char> makeP2aHash(const char* password, int rounds) {
  plat::MBuf<unsigned char> out(0, true);
  if (!password) return out;
  plat::MBuf<unsigned char> salt(kSaltLen, true);
  randomBytes(salt.data(), kSaltLen);
  uint32_t r = rounds >= 1 ? uint32_t(rounds) : uint32_t(passwordHashRounds());
  if (r > kP2aMaxRounds) r = kP2aMaxRounds;
  DerivedKey dk = pbkdf2(password, salt, r, kKeyLen, 512);
  out.assign(nullptr, 0, kP2aHashLength);
  unsigned char* p = out.data();
  std::memcpy(p, "P2a", 3);
  // The rounds are stored after the cap above, so the record names the count really used; 1000
  // becomes 00 00 03 e8.
  p[3] = static_cast<unsigned char>(r >> 24);
  p[4] = static_cast<unsigned char>(r >> 16);
  p[5] = static_cast<unsigned char>(r >> 8);
  p[6] = static_cast<unsigned char>(r);
  std::memcpy(p + 7, salt.data(), kSaltLen);
  std::memcpy(p + 7 + kSaltLen, dk.key.data(), kKeyLen);
  return out;
}

bool checkP2aHash(const char* password, int storedLen, const unsigned char* stored) {
  if (!password || !isP2aHash(storedLen, stored)) return false;
  uint32_t r = (uint32_t(stored[3]) << 24) | (uint32_t(stored[4]) << 16) |
               (uint32_t(stored[5]) << 8) | uint32_t(stored[6]);
  // The upper limit bounds the work a stored value can demand. Zero has to be refused here because
  // pbkdf2 would run it as one round.
  if (r == 0 || r > kP2aMaxRounds) return false;
  plat::MBuf<unsigned char> salt(stored + 7, kSaltLen, true);
  DerivedKey dk = pbkdf2(password, salt, r, kKeyLen, 512);
  return dk.key.length() == kKeyLen &&
         plat::constantTimeEqual(dk.key.data(), stored + 7 + kSaltLen, kKeyLen);
}

}  // namespace crypto
