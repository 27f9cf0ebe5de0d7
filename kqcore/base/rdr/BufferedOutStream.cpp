#include "kqcore/base/rdr/BufferedOutStream.h"

#include <cstring>

#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/MaxOutBufferSize.h"

namespace rdr {

BufferedOutStream::BufferedOutStream(int bufSize, int maxBufSize) {
  bufferSize = bufSize < 0 ? kDefaultBufferSize : bufSize;
  maxBufferSize = maxBufSize < 0 ? maxOutBufferSize() : maxBufSize;
  if (maxBufferSize < bufferSize) maxBufferSize = bufferSize;
  if (bufferSize > 0) start = new uint8_t[size_t(bufferSize)];
  ptr = sentPtr = start;
  resetWindowEnd();
}

BufferedOutStream::~BufferedOutStream() {
  freeBuffer();
}

void BufferedOutStream::freeBuffer() noexcept {
  if (wipe && start) plat::secureZero(start, size_t(bufferSize));
  delete[] start;
}

void BufferedOutStream::resetWindowEnd() {
  int used = int(ptr - start);
  int limit = bufferSize - used < windowLimit ? bufferSize : used + windowLimit;
  end = start + limit;
}

void BufferedOutStream::setWindowLimit(int bytes) {
  windowLimit = bytes < kWindowLimit ? kWindowLimit : bytes;
  resetWindowEnd();
}

int BufferedOutStream::sendData(const uint8_t* data, int len, bool wait) {
  int n = writeData(data, len, wait);
  if (trace && n > 0) plat::hexDump(plat::MBuf<unsigned char>(data, n), " --> ", " --> ");
  return n;
}

void BufferedOutStream::flush() {
  while (sentPtr < ptr) {
    int n = sendData(sentPtr, int(ptr - sentPtr), waitOnFlush);
    if (n == 0) return;
    sentPtr += n;
  }
  offset = addPos(offset, int(ptr - start));
  sentPtr = ptr = start;
  resetWindowEnd();
}

void BufferedOutStream::writePendingNoWait() {
  while (sentPtr < ptr) {
    int n = sendData(sentPtr, int(ptr - sentPtr), false);
    if (n == 0) return;
    sentPtr += n;
  }
  offset = addPos(offset, int(ptr - start));
  sentPtr = ptr = start;
}

int BufferedOutStream::overrun(int itemSize, int nItems) {
  if (bufferSize == 0) throw OutStreamFull();
  if (itemSize > maxBufferSize)
    throw plat::Exception("BufferedOutStream overrun: buffer size exceeded");
  // A larger window lets the buffer grow until that much is pending.
  if (windowLimit == kWindowLimit || int64_t(ptr - sentPtr) + itemSize > windowLimit)
    writePendingNoWait();
  while (bufferSize - int(ptr - sentPtr) < itemSize) {
    if (bufferSize < maxBufferSize) {
      grow();
    } else {
      // A lazy stream serves an event loop: waiting here for a peer that
      // does not read would stall everything else on it.
      int n = sendData(sentPtr, int(ptr - sentPtr), waitOnFlush);
      if (n == 0 && !waitOnFlush) throw OutStreamFull("BufferedOutStream overrun: output full");
      if (n == 0) throw plat::Exception("BufferedOutStream overrun: unable to write");
      sentPtr += n;
    }
  }
  // Short of a window at the end, the pending bytes move to the front only
  // when that frees at least as much as it moves (or the buffer is at its
  // maximum); else the buffer grows. A peer that takes a little at a time
  // must not cost a move of the whole backlog every window.
  const int tail = bufferSize - int(ptr - start);
  if (sentPtr != start && (tail < itemSize || tail < windowLimit)) {
    if (ptr - sentPtr > sentPtr - start && bufferSize < maxBufferSize)
      grow();
    else
      compact();
  }
  resetWindowEnd();
  int64_t room = end - ptr;
  if (int64_t(nItems) * itemSize <= room) return nItems;
  return int(room / itemSize);
}

void BufferedOutStream::grow() {
  int64_t grown = 2 * int64_t(bufferSize);
  int newSize = grown > maxBufferSize ? maxBufferSize : int(grown);
  int pending = int(ptr - sentPtr);
  uint8_t* fresh = new uint8_t[size_t(newSize)];
  if (pending) std::memcpy(fresh, sentPtr, size_t(pending));
  offset = addPos(offset, int(sentPtr - start));
  freeBuffer();
  start = sentPtr = fresh;
  ptr = start + pending;
  bufferSize = newSize;
}

void BufferedOutStream::compact() {
  int pending = int(ptr - sentPtr);
  std::memmove(start, sentPtr, size_t(pending));
  offset = addPos(offset, int(sentPtr - start));
  sentPtr = start;
  ptr = start + pending;
}

void BufferedLazyOutStream::setLazy(bool lazy) {
  waitOnFlush = !lazy;
  BufferedOutStream::flush();
}

}  // namespace rdr
