// Output stream into a growing buffer that it owns, optionally with a size
// limit; also used as a growing string (see TextWriter).
#pragma once

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/OutStream.h"

namespace rdr {

class MemOutStream : public OutStream {
 public:
  // initialSize negative: 256; 0 allocates nothing. maxSize 0: no limit.
  explicit MemOutStream(int initialSize = -1, int maxSize = 0);
  ~MemOutStream() override;

  void writeBytes(const void* data, int length) override;
  int length() override { return int(ptr - start); }
  int spaceAvailable() override { return maxSize ? maxSize - length() : kUnlimited; }
  int overrun(int itemSize, int nItems) override;

  // 0 = no limit.
  void setMaxSize(int maxSize);
  // For secrets: every buffer the stream frees (when it grows, empties or
  // goes) is zeroed first. A buffer handed out is the new owner's business.
  void setWipe(bool on) noexcept { wipe = on; }
  const uint8_t* data() const noexcept { return start; }
  // Hands the buffer (array new) to the caller and empties the stream.
  uint8_t* release();
  // Moves the written bytes into `buf` and empties the stream.
  void takeBuffer(plat::MBuf<unsigned char>& buf);
  // Appends a zero byte unless the data already ends with one; may go one
  // byte past the limit.
  void terminateString();
  // terminateString, then moves the text into `buf`; the stream is emptied.
  void takeString(plat::DString& buf);

 private:
  void setWindowEnd();
  void reallocate(int newCapacity);
  void freeBuffer(uint8_t* buf, int size) noexcept;

  uint8_t* start = nullptr;
  int capacity = 0;
  int maxSize = 0;
  bool wipe = false;
};

}  // namespace rdr
