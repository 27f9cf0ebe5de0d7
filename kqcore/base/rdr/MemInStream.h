// Input stream over a memory block that it does not own.
#pragma once

#include "kqcore/base/rdr/InStream.h"

namespace rdr {

class MemInStream : public InStream {
 public:
  MemInStream(const void* data, int length);
  explicit MemInStream(Bytes block) : MemInStream(block.data, block.length) {}

  int pos() override { return int(ptr - start); }
  bool atEnd() override { return ptr == end; }

 protected:
  bool overrun(int itemSize) override;

 private:
  const uint8_t* start;
};

}  // namespace rdr
