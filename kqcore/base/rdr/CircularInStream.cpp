/*
 * Holds the bytes from the checkpoint to the write position in a fixed ring, as one run or, once
 * the writer has wrapped, two. The reader's window covers one run at a time, and overrun moves it
 * to the second. Setting the checkpoint after that leaves a single run and frees the upper part
 * for write.
 */
#include "kqcore/base/rdr/CircularInStream.h"

#include <cstring>

namespace rdr {

CircularInStream::CircularInStream(int size_) : size(size_ > 0 ? size_ : 1) {
  ring = new uint8_t[size_t(size)];
  writePtr = ring;
  ptr = end = checkpointPtr = ring;
}

CircularInStream::~CircularInStream() {
  delete[] ring;
}

void CircularInStream::write(const uint8_t* data, int length) {
  if (length <= 0) return;
  // In a ring of 10 with the checkpoint at 6 and a wrapped writer at 3, 7 bytes are held and 3 are
  // free.
  int used = (writeWrapped ? size : 0) + int(writePtr - checkpointPtr);
  if (length > size - used) throw OutStreamFull();
  uint8_t* ringEnd = ring + size;
  while (length > 0) {
    if (writePtr == ringEnd && !writeWrapped) {
      writePtr = ring;
      writeWrapped = true;
    }
    const uint8_t* limit = writeWrapped ? checkpointPtr : ringEnd;
    int n = int(limit - writePtr) < length ? int(limit - writePtr) : length;
    std::memcpy(writePtr, data, size_t(n));
    writePtr += n;
    data += n;
    length -= n;
    if (!writeWrapped) end = writePtr;
  }
  if (writePtr == ringEnd && !writeWrapped) {
    writePtr = ring;
    writeWrapped = true;
  }
}

bool CircularInStream::overrun(int) {
  if (ptr != end) return true;
  uint8_t* ringEnd = ring + size;
  if (ptr == ringEnd && !readWrapped && writeWrapped) {
    offset = addPos(offset, size);
    ptr = ring;
    readWrapped = true;
  }
  end = (!writeWrapped || readWrapped) ? writePtr : ringEnd;
  if (ptr != end) return true;
  if (closed) throw EndOfStream("Data buffer exhausted");
  return false;
}

void CircularInStream::setCheckpoint() {
  if (readWrapped) readWrapped = writeWrapped = false;
  InStream::setCheckpoint();
}

void CircularInStream::rewind() {
  if (readWrapped) {
    // Takes back the size that overrun added when the reader wrapped, so pos() matches the
    // checkpoint again.
    offset = addPos(offset, -size);
    readWrapped = false;
  }
  ptr = checkpointPtr;
  end = writeWrapped ? ring + size : writePtr;
}

}  // namespace rdr
