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

  int length() override { return addPos(offset, int(ptr - start)); }
  // Hands pending bytes to the sink (waiting unless lazy); stops early when
  // the sink takes nothing, leaving the rest pending.
  void flush() override;
  int bytesBuffered() override { return int(ptr - sentPtr); }
  int spaceAvailable() override { return maxBufferSize - int(ptr - sentPtr); }
  void setThrowErrors(bool throwErrors_) override { throwErrors = throwErrors_; }
  int overrun(int itemSize, int nItems) override;

  int getBufferSize() const noexcept { return bufferSize; }
  int getMaxBufferSize() const noexcept { return maxBufferSize; }
  // Longest a waiting write of a subclass may wait (default 30000 ms).
  void setTimeoutMs(int ms) noexcept { timeoutMs = ms; }
  int getTimeoutMs() const noexcept { return timeoutMs; }
  // How far past the unsent data the window reaches: pending data moves on
  // to the sink once that much has gathered (kWindowLimit unless set), or
  // at a flush.
  void setWindowLimit(int bytes);
  // Hex-dumps every chunk handed to the sink to standard error.
  void setTrace(bool on) noexcept { trace = on; }
  // Zero-fill every buffer before it is freed, when it grows or the stream
  // goes (streams that carry secrets).
  void setWipe(bool on) noexcept { wipe = on; }

 protected:
  // Hands up to `length` bytes to the sink, waiting for room when `wait`;
  // 0 means nothing could be written without waiting.
  virtual int writeData(const uint8_t* data, int length, bool wait) = 0;

  // writeData, with the trace dump of what the sink took.
  int sendData(const uint8_t* data, int length, bool wait);
  // Tries to write everything pending without waiting.
  void writePendingNoWait();
  void resetWindowEnd();
  void freeBuffer() noexcept;
  // Doubles the buffer (up to the maximum), pending bytes at its front.
  void grow();
  // Moves the pending bytes to the front of the buffer.
  void compact();

  int bufferSize;
  int maxBufferSize;
  int offset = 0;
  int windowLimit = kWindowLimit;
  int timeoutMs = 30000;
  uint8_t* start = nullptr;
  uint8_t* sentPtr = nullptr;
  bool waitOnFlush = true;
  bool throwErrors = true;
  bool trace = false;
  bool wipe = false;
};

// A buffer that never grows; counts as unlimited space.
class BufferedNBOutStream : public BufferedOutStream {
 public:
  explicit BufferedNBOutStream(int bufferSize = -1)
      : BufferedOutStream(bufferSize < 0 ? kDefaultBufferSize : bufferSize,
                          bufferSize < 0 ? kDefaultBufferSize : bufferSize) {}

  int spaceAvailable() override { return kUnlimited; }
};

// Writes can be deferred: while lazy, nothing waits; a write that does not
// fit in a buffer at its maximum size throws OutStreamFull.
class BufferedLazyOutStream : public BufferedOutStream {
 public:
  explicit BufferedLazyOutStream(int bufferSize = -1, int maxBufferSize = -1)
      : BufferedOutStream(bufferSize, maxBufferSize) {}

  // Stores the mode, then hands pending bytes to the sink (waiting unless
  // lazy) until all are written or the sink takes nothing.
  virtual void setLazy(bool lazy);
  bool isLazy() const noexcept { return !waitOnFlush; }
};

}  // namespace rdr
