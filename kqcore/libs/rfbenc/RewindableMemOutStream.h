// A growing memory stream with an optional size limit (OutStreamFull past
// it) that can be cut back to an earlier length, so that an encoder can
// measure its output and drop what did not fit.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/rdr/OutStream.h"

namespace rfb {

class RewindableMemOutStream : public rdr::OutStream {
 public:
  // Empties the stream; maxSize 0 for no limit, room bytes ready at once.
  void clear(int maxSize = 0, int room = 0);
  // Drops everything after the first `length` bytes.
  void truncate(int length);
  const uint8_t* data() const noexcept { return buf_.data(); }

  int length() override { return int(ptr - buf_.data()); }
  int spaceAvailable() override { return max_ ? max_ - length() : kUnlimited; }
  int overrun(int itemSize, int nItems) override;

 private:
  void resize(int64_t capacity);

  std::vector<uint8_t> buf_;
  int max_ = 0;
};

}  // namespace rfb
