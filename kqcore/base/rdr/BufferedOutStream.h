// Output stream with an owned buffer that grows by doubling up to a maximum;
// subclasses supply writeData, which hands bytes to the sink. The window
// reaches at most 16384 bytes past ptr, so data moves on at least that often.
#pragma once

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rdr {

class BufferedOutStream : public OutStream {
 public:
  static constexpr int kDefaultBufferSize = 16384;
  static constexpr int kWindowLimit = 16384;

  // Negative sizes mean the defaults: 16384 and the MaxOutBufferSize value.
  explicit BufferedOutStream(int bufferSize = -1, int maxBufferSize = -1);
  ~BufferedOutStream() override;

  int length() override { return int(ptr - start) + offset; }
  // Hands pending bytes to the sink (waiting unless lazy); stops early when
  // the sink takes nothing, leaving the rest pending.
  void flush() override;
  int bytesBuffered() override { return int(ptr - sentPtr); }
  int spaceAvailable() override { return maxBufferSize - int(ptr - sentPtr); }
  void setThrowErrors(bool throwErrors_) override { throwErrors = throwErrors_; }
  int overrun(int itemSize, int nItems) override;

  int getBufferSize() const noexcept { return bufferSize; }
  int getMaxBufferSize() const noexcept { return maxBufferSize; }

 protected:
  // Hands up to `length` bytes to the sink, waiting for room when `wait`;
  // 0 means nothing could be written without waiting.
  virtual int writeData(const uint8_t* data, int length, bool wait) = 0;

  // Tries to write everything pending without waiting.
  void writePendingNoWait();
  void resetWindowEnd();

  int bufferSize;
  int maxBufferSize;
  int offset = 0;
  int timeoutMs = 30000;
  uint8_t* start = nullptr;
  uint8_t* sentPtr = nullptr;
  bool waitOnFlush = true;
  bool throwErrors = true;
};

// A buffer that never grows; counts as unlimited space.
class BufferedNBOutStream : public BufferedOutStream {
 public:
  explicit BufferedNBOutStream(int bufferSize = -1)
      : BufferedOutStream(bufferSize < 0 ? kDefaultBufferSize : bufferSize,
                          bufferSize < 0 ? kDefaultBufferSize : bufferSize) {}

  int spaceAvailable() override { return kUnlimited; }
};

}  // namespace rdr
