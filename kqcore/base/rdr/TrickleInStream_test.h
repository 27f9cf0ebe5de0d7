// Test input stream fed by hand: overrun hands out at most `step` more of the
// fed bytes and returns false when none are left (a non-blocking source).
// Every byte stays reachable, so rewinds always work.
#pragma once

#include <cstring>
#include <memory>

#include "kqcore/base/rdr/InStream.h"

namespace rdr {

class TrickleInStream : public InStream {
 public:
  static constexpr int kCapacity = 1 << 20;

  explicit TrickleInStream(int step = kCapacity) : buf(new uint8_t[kCapacity]), step(step) {
    ptr = end = checkpointPtr = buf.get();
  }

  void feed(const void* data, int n) {
    std::memcpy(buf.get() + size, data, size_t(n));
    size += n;
  }
  void feed(const char* text) { feed(text, int(std::strlen(text))); }
  void close() { closed = true; }

  int pos() override { return int(ptr - buf.get()); }

  int overruns = 0;

 protected:
  bool overrun(int) override {
    overruns++;
    const uint8_t* last = buf.get() + size;
    if (end < last) {
      end = last - end > step ? end + step : last;
      return true;
    }
    if (closed) throw EndOfStream("End of test stream");
    return false;
  }

 private:
  std::unique_ptr<uint8_t[]> buf;
  int size = 0;
  int step;
  bool closed = false;
};

}  // namespace rdr
