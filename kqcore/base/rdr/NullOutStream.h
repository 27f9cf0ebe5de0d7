// Counts and discards everything written to it.
#pragma once

#include "kqcore/base/rdr/BufferedOutStream.h"

namespace rdr {

class NullOutStream : public BufferedNBOutStream {
 public:
  NullOutStream() : BufferedNBOutStream(1024) {}

  void writeBytes(const void*, int length) override {
    if (length > 0) offset = addPos(offset, length);
  }

 protected:
  int writeData(const uint8_t*, int length, bool) override { return length; }
};

}  // namespace rdr
