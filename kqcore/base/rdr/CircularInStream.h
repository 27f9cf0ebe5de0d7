// A ring buffer that one side fills with write() and the other reads as an
// input stream. Bytes from the checkpoint on are never overwritten.
#pragma once

#include "kqcore/base/rdr/InStream.h"

namespace rdr {

class CircularInStream : public InStream {
 public:
  explicit CircularInStream(int size);
  ~CircularInStream() override;

  // All of `data`, or OutStreamFull with nothing written.
  void write(const uint8_t* data, int length);
  // No more data; the reader gets EndOfStream once the ring is empty.
  void close() { closed = true; }

  int pos() override { return addPos(offset, int(ptr - ring)); }
  void setCheckpoint() override;
  void rewind() override;

 protected:
  bool overrun(int itemSize) override;

 private:
  int size;
  int offset = 0;
  uint8_t* ring;
  uint8_t* writePtr;
  bool closed = false;
  // The reader has wrapped while the checkpoint is still in the upper part.
  bool readWrapped = false;
  // The data runs from checkpointPtr to the ring end, then from the ring
  // start to writePtr.
  bool writeWrapped = false;
};

}  // namespace rdr
