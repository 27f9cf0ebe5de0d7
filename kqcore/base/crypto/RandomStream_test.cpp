#include "kqcore/base/crypto/RandomStream.h"

#include <gtest/gtest.h>
#include <mbedtls/hmac_drbg.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/os/Sha256Hook.h"
#include "kqcore/base/plat/Hex.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/RandomSource.h"
#include "kqcore/base/plat/Uuid.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace crypto {
namespace {

const unsigned char kSeed[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

void fixedEntropy(void* buf, int len) {
  ASSERT_EQ(len, 32);
  std::memcpy(buf, kSeed, 32);
}
void failingEntropy(void*, int) {
  throw plat::Exception("no entropy here");
}

// Our generator against the library's HMAC_DRBG: same seed as the only seed
// material, 16 bytes per request, no additional input.
TEST(HmacDrbg, MatchesLibraryHmacDrbg) {
  mbedtls_hmac_drbg_context ref;
  mbedtls_hmac_drbg_init(&ref);
  ASSERT_EQ(0, mbedtls_hmac_drbg_seed_buf(&ref, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), kSeed,
                                          sizeof(kSeed)));
  HmacDrbg drbg;
  drbg.instantiate(sizeof(kSeed), kSeed);
  for (int i = 0; i < 20; i++) {
    unsigned char want[16], got[16];
    ASSERT_EQ(0, mbedtls_hmac_drbg_random(&ref, want, sizeof(want)));
    drbg.generate16(got);
    ASSERT_EQ(0, std::memcmp(want, got, 16)) << i;
  }
  mbedtls_hmac_drbg_free(&ref);
}

// The process generator is seeded once; these run in a fresh process under
// ctest and are skipped when an earlier test in the same process seeded it.
class UnseededGenerator : public testing::Test {
 protected:
  void SetUp() override {
    if (randomGeneratorSeeded()) GTEST_SKIP() << "generator already seeded in this process";
  }
  void TearDown() override { setEntropySource(nullptr); }
};

TEST_F(UnseededGenerator, EntropyFailureIsRetried) {
  setEntropySource(&failingEntropy);
  EXPECT_THROW(RandomStream(), plat::Exception);
  EXPECT_FALSE(randomGeneratorSeeded());
  setEntropySource(&fixedEntropy);
  RandomStream rs;
  EXPECT_TRUE(randomGeneratorSeeded());
}

TEST_F(UnseededGenerator, OutputIsHmacDrbgOfTheSeed) {
  setEntropySource(&fixedEntropy);
  HmacDrbg ref;
  ref.instantiate(32, kSeed);
  unsigned char blocks[4][16];
  for (auto& b : blocks) ref.generate16(b);

  RandomStream rs;
  // 32 bytes in one read take the constructor's block and one more.
  unsigned char got[32];
  const uint8_t* p = rs.readBytes(got, 32);
  EXPECT_EQ(0, std::memcmp(p, blocks[0], 16));
  EXPECT_EQ(0, std::memcmp(p + 16, blocks[1], 16));
  // One byte, then a 16-byte item: the rest of that block is dropped.
  EXPECT_EQ(rs.readU8(), blocks[2][0]);
  p = rs.readBytes(got, 16);
  EXPECT_EQ(0, std::memcmp(p, blocks[3], 16));
}

TEST(RandomStream, ItemAbove16BytesRefused) {
  RandomStream rs;
  rs.skip(16);
  try {
    rs.check(true, 17);
    FAIL() << "no exception";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "item size too large");
  }
  // Still usable afterwards.
  rs.readU32();
  EXPECT_EQ(rs.pos(), 0);
}

// The bytes land in the caller's buffer at every length: callers that fill
// a nonce or an authenticator in place rely on it.
TEST(RandomStream, ReadBytesOfAnyLengthFillTheBuffer) {
  RandomStream rs;
  rs.readU8();
  for (int n : {12, 16, 1, 15, 17, 31, 100, 4097}) {
    std::vector<unsigned char> buf(size_t(n) + 1, 0);
    EXPECT_EQ(rs.readBytes(buf.data(), n), buf.data()) << n;
    std::vector<unsigned char> got(buf.begin(), buf.begin() + n);
    // Not a run of zero bytes, and nothing written past n.
    if (n > 1) {
      EXPECT_NE(got, std::vector<unsigned char>(size_t(n), 0)) << n;
    }
    EXPECT_EQ(buf[size_t(n)], 0) << n;
  }
}

TEST(RandomStream, LockIsRecursiveAndHeldForTheStreamsLife) {
  std::atomic<bool> otherGotIt{false};
  std::thread other;
  {
    RandomStream first;
    RandomStream second;  // same thread: no deadlock
    second.readU32();
    other = std::thread([&] {
      RandomStream rs;
      otherGotIt = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherGotIt.load());
    first.readU32();
  }
  other.join();
  EXPECT_TRUE(otherGotIt.load());
}

TEST(RandomStream, MbedTlsCallbackTakesSourceFirst) {
  const unsigned char src[5] = {1, 2, 3, 4, 5};
  rdr::MemInStream in(src, sizeof(src));
  unsigned char out[40];
  std::memset(out, 0, sizeof(out));
  EXPECT_EQ(0, mbedTlsRandom(&in, out, sizeof(out)));
  EXPECT_EQ(0, std::memcmp(out, src, 5));
  unsigned char zero[35] = {};
  EXPECT_NE(0, std::memcmp(out + 5, zero, 35));

  unsigned char a[32], b[32];
  EXPECT_EQ(0, mbedTlsRandom(nullptr, a, sizeof(a)));
  EXPECT_EQ(0, mbedTlsRandom(nullptr, b, sizeof(b)));
  EXPECT_NE(0, std::memcmp(a, b, 32));
}

TEST(RandomStream, PlatRandomHookUsesTheGenerator) {
  installPlatRandomSource();
  unsigned char a[100], b[100];
  plat::randomFill(a, sizeof(a));
  plat::randomFill(b, sizeof(b));
  EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
  plat::Uuid u;
  plat::Uuid::generate(u);
  plat::setRandomSource(nullptr);
}

// ---- Forked children ----

using Bytes = std::vector<unsigned char>;

Bytes nextBytes() {
  RandomStream rs;
  unsigned char buf[32];
  const uint8_t* p = rs.readBytes(buf, 32);
  return Bytes(p, p + 32);
}

// 32 bytes drawn by a child made with os::detachProcess (no exec), sent back
// through a pipe; empty when nothing came within 30 s. The grandchild is
// reaped by init, the intermediate child by detachProcess.
Bytes drawInDetachedChild() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  if (os::detachProcess(-1, false)) {
    close(fds[0]);
    Bytes b = nextBytes();
    ssize_t n = write(fds[1], b.data(), b.size());
    _exit(n == 32 ? 0 : 1);
  }
  close(fds[1]);
  Bytes got;
  unsigned char buf[32];
  while (got.size() < 32) {
    struct pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) break;
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  close(fds[0]);
  return got;
}

TEST(RandomStreamFork, ChildWithoutExecDrawsOtherBytesThanItsParent) {
  nextBytes();  // seeded before the fork
  Bytes child = drawInDetachedChild();
  Bytes parent = nextBytes();
  ASSERT_EQ(child.size(), 32u);
  EXPECT_NE(child, parent);
}

TEST(RandomStreamFork, ForkWhileThisThreadHoldsAStream) {
  Bytes child;
  {
    RandomStream held;
    held.readU8();
    child = drawInDetachedChild();
  }
  Bytes parent = nextBytes();
  ASSERT_EQ(child.size(), 32u);
  EXPECT_NE(child, parent);
}

// Another thread holds the generator's mutex at the fork; that thread does
// not exist in the child, which must neither wait for it nor share state.
TEST(RandomStreamFork, ForkWhileAnotherThreadHoldsAStream) {
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread other([&] {
    RandomStream rs;
    std::unique_lock<std::mutex> l(m);
    holding = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return holding; });
  }
  Bytes child = drawInDetachedChild();
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  other.join();
  Bytes parent = nextBytes();
  ASSERT_EQ(child.size(), 32u) << "the child could not draw";
  EXPECT_NE(child, parent);
}

TEST(RandomStream, GivesTheProcessLibraryItsDigest) {
  ASSERT_NE(os::sha256Hook(), nullptr);
  unsigned char out[32];
  os::sha256("abc", 3, out);
  EXPECT_STREQ(plat::binToHex(32, out).c_str(),
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace crypto
