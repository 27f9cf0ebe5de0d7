#include "kqcore/base/crypto/RandomStream.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/os/Entropy.h"
#include "kqcore/base/os/ForkHooks.h"
#include "kqcore/base/os/Sha256Hook.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/RandomSource.h"
#include "kqcore/base/plat/Time.h"

namespace crypto {

// ---- HMAC_DRBG (SP 800-90A 10.1.2) ----

HmacDrbg::~HmacDrbg() {
  plat::secureZero(k_, sizeof(k_));
  plat::secureZero(v_, sizeof(v_));
}

void HmacDrbg::instantiate(int seedLen, const unsigned char* seed) {
  std::memset(k_, 0x00, sizeof(k_));
  std::memset(v_, 0x01, sizeof(v_));
  update(seedLen, seed);
}

void HmacDrbg::update(int len, const unsigned char* data) {
  for (unsigned char round = 0; round < 2; round++) {
    HmacSha mac(256, sizeof(k_), k_);
    mac.update(sizeof(v_), v_);
    mac.update(1, &round);
    if (len > 0) mac.update(len, data);
    mac.final(k_, sizeof(k_));
    mac.setKey(sizeof(k_), k_);
    mac.update(sizeof(v_), v_);
    mac.final(v_, sizeof(v_));
    if (len <= 0) break;
  }
}

void HmacDrbg::reseed(int len, const unsigned char* data) {
  update(len, data);
}

void HmacDrbg::generate16(unsigned char out[16]) {
  {
    HmacSha mac(256, sizeof(k_), k_);
    mac.update(sizeof(v_), v_);
    mac.final(v_, sizeof(v_));
  }
  std::memcpy(out, v_, 16);
  update(0, nullptr);
}

// ---- The process generator ----

namespace {

std::atomic<EntropyFn> entropyFn{nullptr};

// The generator is made once and never destroyed, so that threads still
// drawing while the process exits find it intact. `owner` and `depth` are
// only touched by the thread that holds `mutex`; they tell a forked child
// whether the forking thread itself held the generator.
struct Generator {
  pthread_mutex_t mutex;
  HmacDrbg drbg;
  pthread_t owner{};
  int depth = 0;
};

std::atomic<Generator*> gen{nullptr};
// Guards the one-time seeding; a failed seeding leaves `gen` null so that the
// next stream tries again.
pthread_mutex_t initMutex = PTHREAD_MUTEX_INITIALIZER;

void readSeed(unsigned char* seed, int len) {
  EntropyFn fn = entropyFn.load();
  if (fn)
    fn(seed, len);
  else
    os::getEntropy(seed, len);
}

Generator& generator() {
  Generator* g = gen.load(std::memory_order_acquire);
  if (g) return *g;
  pthread_mutex_lock(&initMutex);
  g = gen.load(std::memory_order_acquire);
  if (!g) {
    unsigned char seed[32];
    try {
      readSeed(seed, sizeof(seed));
    } catch (...) {
      plat::secureZero(seed, sizeof(seed));
      pthread_mutex_unlock(&initMutex);
      throw;
    }
    g = new Generator;
    pthread_mutex_init(&g->mutex, plat::recursiveMutexAttr());
    g->drbg.instantiate(sizeof(seed), seed);
    plat::secureZero(seed, sizeof(seed));
    gen.store(g, std::memory_order_release);
  }
  pthread_mutex_unlock(&initMutex);
  return *g;
}

void lockGenerator(Generator& g) {
  pthread_mutex_lock(&g.mutex);
  g.owner = pthread_self();
  g.depth++;
}

void unlockGenerator(Generator& g) {
  g.depth--;
  pthread_mutex_unlock(&g.mutex);
}

// Runs in a forked child that goes on without exec (os::ForkHooks), on its
// only thread. Another thread of the parent may have held either mutex at
// the fork and is gone now, so neither is waited for: both are made anew.
// A mutex records its owner by kernel thread id, which differs in the child,
// so even the forking thread's own hold is re-taken on the new mutex (its
// streams unlock it later). Then fresh kernel entropy, the pid and the time
// are mixed in, so that parent and child draw different streams from here on.
void reseedAfterFork() {
  pthread_mutex_init(&initMutex, nullptr);
  Generator* g = gen.load();
  // Not seeded yet: the child seeds itself on first use.
  if (!g) return;
  int heldHere = g->depth > 0 && pthread_equal(g->owner, pthread_self()) ? g->depth : 0;
  pthread_mutex_init(&g->mutex, plat::recursiveMutexAttr());
  g->depth = 0;
  for (int i = 0; i < heldHere; i++) lockGenerator(*g);
  struct {
    unsigned char entropy[32];
    long long pid;
    long long mono;
    long long wall;
  } input;
  std::memset(&input, 0, sizeof(input));
  try {
    readSeed(input.entropy, sizeof(input.entropy));
  } catch (...) {
    // The pid and the time still part the streams.
  }
  input.pid = (long long)getpid();
  input.mono = (long long)plat::getMonoTime();
  input.wall = (long long)plat::getTime();
  g->drbg.reseed(int(sizeof(input)), reinterpret_cast<const unsigned char*>(&input));
  plat::secureZero(&input, sizeof(input));
}

void sha256ForOs(const void* data, int len, unsigned char out[32]) {
  plat::MBuf<unsigned char> digest;
  shaDigest(256, len, data, digest, false);
  std::memcpy(out, digest.data(), 32);
}

// The process layer below reaches the generator's re-seed and the digest
// through its hooks.
[[maybe_unused]] const bool hooksAtStart = [] {
  os::addForkChildHook(&reseedAfterFork);
  os::setSha256Hook(&sha256ForOs);
  return true;
}();

void fillFrom(RandomStream& rs, unsigned char* out, size_t len) {
  while (len > 0) {
    int n = len > 0x40000000 ? 0x40000000 : int(len);
    rs.readBytes(out, n);
    out += n;
    len -= size_t(n);
  }
}

void platRandomFill(void* buf, size_t len) {
  RandomStream rs;
  fillFrom(rs, static_cast<unsigned char*>(buf), len);
}

}  // namespace

void setEntropySource(EntropyFn fn) {
  entropyFn.store(fn);
}

bool randomGeneratorSeeded() {
  return gen.load() != nullptr;
}

RandomStream::RandomStream() {
  lockGenerator(generator());
  rewindable = false;
  generator().drbg.generate16(buf_);
  ptr = buf_;
  end = buf_ + sizeof(buf_);
  checkpointPtr = buf_;
}

RandomStream::~RandomStream() {
  plat::secureZero(buf_, sizeof(buf_));
  unlockGenerator(generator());
}

bool RandomStream::overrun(int itemSize) {
  if (itemSize > int(sizeof(buf_))) throw plat::Exception("item size too large");
  generator().drbg.generate16(buf_);
  ptr = buf_;
  end = buf_ + sizeof(buf_);
  checkpointPtr = buf_;
  return true;
}

const uint8_t* RandomStream::readBytes(void* buffer, int n) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    // Items of one block each, as any other reader of this stream takes them.
    int piece = n < int(sizeof(buf_)) ? n : int(sizeof(buf_));
    const uint8_t* p = rdr::InStream::readBytes(out, piece);
    if (p != out) std::memcpy(out, p, size_t(piece));
    out += piece;
    n -= piece;
  }
  return static_cast<const uint8_t*>(buffer);
}

int mbedTlsRandom(void* source, unsigned char* out, size_t len) {
  try {
    if (source) {
      auto* in = static_cast<rdr::InStream*>(source);
      try {
        while (len > 0) {
          *out++ = in->readU8();
          len--;
        }
      } catch (rdr::EndOfStream&) {
      }
    }
    if (len > 0) {
      RandomStream rs;
      fillFrom(rs, out, len);
    }
  } catch (plat::Exception&) {
    return -0x003C;
  }
  return 0;
}

void installPlatRandomSource() {
  plat::setRandomSource(&platRandomFill);
}

}  // namespace crypto
