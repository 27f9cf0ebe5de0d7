#include "kqcore/base/crypto/RandomStream.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/os/Entropy.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/RandomSource.h"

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
std::atomic<bool> seeded{false};

struct Generator {
  std::recursive_mutex mutex;
  HmacDrbg drbg;

  Generator() {
    unsigned char seed[32];
    EntropyFn fn = entropyFn.load();
    try {
      if (fn)
        fn(seed, sizeof(seed));
      else
        os::getEntropy(seed, sizeof(seed));
    } catch (...) {
      plat::secureZero(seed, sizeof(seed));
      throw;
    }
    drbg.instantiate(sizeof(seed), seed);
    plat::secureZero(seed, sizeof(seed));
    seeded.store(true);
  }
};

// A throwing constructor leaves the static uninitialised, so the next use
// tries again.
Generator& generator() {
  static Generator gen;
  return gen;
}

void fillFrom(RandomStream& rs, unsigned char* out, size_t len) {
  while (len > 0) {
    int n = len > 0x40000000 ? 0x40000000 : int(len);
    const uint8_t* got = rs.readBytes(out, n);
    if (got != out) std::memcpy(out, got, size_t(n));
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
  return seeded.load();
}

RandomStream::RandomStream() {
  generator().mutex.lock();
  rewindable = false;
  generator().drbg.generate16(buf_);
  ptr = buf_;
  end = buf_ + sizeof(buf_);
  checkpointPtr = buf_;
}

RandomStream::~RandomStream() {
  plat::secureZero(buf_, sizeof(buf_));
  generator().mutex.unlock();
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
  if (n <= int(sizeof(buf_))) return rdr::InStream::readBytes(buffer, n);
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
