// Fast, non-cryptographic pseudo-random bytes from two PCG32 generators.
// Not a source of secrets. Items are read 8 bytes or fewer at a time.
#pragma once

#include <cstdint>

#include "kqcore/base/rdr/InStream.h"

namespace rdr {

class PseudoRandomStream : public InStream {
 public:
  // With fixedStreams the bytes depend on the seed alone; otherwise each
  // object yields its own sequence.
  PseudoRandomStream(uint64_t seed, bool fixedStreams);

  int pos() override { return offset + int(ptr - window); }

 protected:
  bool overrun(int itemSize) override;

 private:
  struct Pcg32 {
    uint64_t state = 0;
    uint64_t increment = 0;
    uint32_t next();
    void seed(uint64_t seed, uint64_t inc);
  };

  int offset = 0;
  uint8_t window[8] = {};
  Pcg32 gen1;
  Pcg32 gen2;
};

}  // namespace rdr
