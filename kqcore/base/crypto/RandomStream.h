// The process-wide random generator: HMAC_DRBG (NIST SP 800-90A) with
// HMAC-SHA-256, seeded once from os::getEntropy. All random bytes of the
// system come from RandomStream.
//
// A forked child that does not exec re-seeds (an os::addForkChildHook
// registered by this unit), so parent and child never share a random stream.
// The same unit gives the process library its SHA-256 (os::setSha256Hook).
#pragma once

#include <cstddef>

#include "kqcore/base/rdr/InStream.h"

namespace crypto {

// Stream of fresh generator output, 16 bytes per refill. It holds the
// generator's process-wide recursive mutex from construction to destruction:
// read what is needed and destroy it, never keep one across a wait.
class RandomStream : public rdr::InStream {
 public:
  // Seeds the generator on first use (an entropy failure passes out and the
  // next construction tries again), then makes 16 bytes ready.
  RandomStream();
  ~RandomStream() override;

  int pos() override { return 0; }

  // Any length, always copied into `buffer`, which is returned: random bytes
  // are wanted where the caller put them, and a pointer into the window
  // left unused would leave the buffer as it was. More than 16 bytes are
  // taken as items of 16 bytes each, since one item (and so the base
  // class's readBytes, which checks for all n bytes at once) is limited to
  // one block.
  const uint8_t* readBytes(void* buffer, int n);

 protected:
  // Item sizes above 16 throw "item size too large"; otherwise the window is
  // refilled with 16 new bytes (unread bytes are dropped).
  bool overrun(int itemSize) override;

 private:
  unsigned char buf_[16];
};

// Random callback for mbed TLS. `source` (an rdr::InStream or null) is used
// first, until it ends; the rest comes from a RandomStream. 0, or -0x003C
// when a source throws.
int mbedTlsRandom(void* source, unsigned char* out, size_t len);

// Sends plat's random hook (plat::randomFill, used by plat::Uuid::generate)
// to the generator. Call once at start-up.
void installPlatRandomSource();

// Where the generator takes its 32 seed bytes; null restores os::getEntropy.
// Only a generator that is not yet seeded uses it.
using EntropyFn = void (*)(void* buf, int len);
void setEntropySource(EntropyFn fn);
bool randomGeneratorSeeded();

// The HMAC_DRBG steps, for the process generator and for known-answer tests.
class HmacDrbg {
 public:
  // Instantiation with `seed` as the only seed material.
  void instantiate(int seedLen, const unsigned char* seed);
  // One request of 16 bytes without additional input.
  void generate16(unsigned char out[16]);
  // Reseed with `data` as the seed material (entropy and additional input).
  void reseed(int len, const unsigned char* data);
  ~HmacDrbg();

 private:
  void update(int len, const unsigned char* data);

  unsigned char k_[32] = {};
  unsigned char v_[32] = {};
};

}  // namespace crypto
