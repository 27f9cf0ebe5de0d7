// Output stream into a caller's fixed buffer; a full buffer throws
// OutStreamFull. Packet writers derive from it.
#pragma once

#include "kqcore/base/rdr/OutStream.h"

namespace rdr {

class FixedMemOutStream : public OutStream {
 public:
  FixedMemOutStream() = default;
  FixedMemOutStream(void* buffer, int size) { setBuffer(buffer, size); }

  // Writing starts again at the start of `buffer`.
  void setBuffer(void* buffer, int size) {
    start = ptr = static_cast<uint8_t*>(buffer);
    end = start + (size > 0 ? size : 0);
  }
  uint8_t* getStart() const noexcept { return start; }

  int length() override { return int(ptr - start); }
  int spaceAvailable() override { return int(end - ptr); }
  int overrun(int, int) override { throw OutStreamFull(); }

 protected:
  uint8_t* start = nullptr;
};

}  // namespace rdr
