/*
 * Grows one heap buffer as bytes are written and keeps the write window inside it. Writes that do
 * not fit go through overrun, which checks the limits, picks a new capacity and has reallocate
 * move the data and reset the window. Buffers leave either through freeBuffer, which zeroes them
 * when wiping is on, or through release, which gives them away and leaves the stream empty but
 * usable.
 */
#include "kqcore/base/rdr/MemOutStream.h"

#include <cstring>

#include "kqcore/base/plat/String.h"

namespace rdr {

MemOutStream::MemOutStream(int initialSize, int maxSize_) : maxSize(maxSize_ > 0 ? maxSize_ : 0) {
  if (initialSize < 0) initialSize = 256;
  if (initialSize > 0) reallocate(initialSize);
}

MemOutStream::~MemOutStream() {
  freeBuffer(start, capacity);
}

void MemOutStream::freeBuffer(uint8_t* buf, int size) noexcept {
  if (wipe && buf) plat::secureZero(buf, size_t(size));
  delete[] buf;
}

void MemOutStream::setWindowEnd() {
  int limit = capacity;
  if (maxSize && maxSize < limit) limit = maxSize;
  end = start + limit;
  // A limit lowered below what is already written gives an empty window, not a negative one.
  if (end < ptr) end = ptr;
}

void MemOutStream::reallocate(int newCapacity) {
  int len = length();
  uint8_t* fresh = new uint8_t[size_t(newCapacity)];
  if (len) std::memcpy(fresh, start, size_t(len));
  freeBuffer(start, capacity);
  start = fresh;
  ptr = start + len;
  capacity = newCapacity;
  setWindowEnd();
}

void MemOutStream::writeBytes(const void* data, int len) {
  if (len <= 0) return;
  if (end - ptr < len) overrun(len, 1);
  std::memcpy(ptr, data, size_t(len));
  ptr += len;
}

int MemOutStream::overrun(int itemSize, int nItems) {
  int64_t len = length();
  if (maxSize && len + itemSize > maxSize) throw OutStreamFull();
  // Positions on streams are 32-bit.
  if (len + itemSize > kUnlimited) throw OutStreamFull();
  // Doubling keeps repeated appends cheap, but a large item jumps straight to its size: 10 bytes
  // into an empty stream of capacity 4 give 10, not 8. In 64 bits these sums cannot overflow.
  int64_t want = len + int64_t(itemSize) * nItems;
  int64_t doubled = 2 * int64_t(capacity);
  int64_t newCapacity = want > doubled ? want : doubled;
  if (maxSize && newCapacity > maxSize) newCapacity = maxSize;
  if (newCapacity > kUnlimited) newCapacity = kUnlimited;
  reallocate(int(newCapacity));
  int fit = int((end - ptr) / itemSize);
  return fit < nItems ? fit : nItems;
}

void MemOutStream::setMaxSize(int newMax) {
  maxSize = newMax > 0 ? newMax : 0;
  if (start) setWindowEnd();
}

uint8_t* MemOutStream::release() {
  uint8_t* p = start;
  start = ptr = end = nullptr;
  capacity = 0;
  return p;
}

void MemOutStream::takeBuffer(plat::MBuf<unsigned char>& buf) {
  int len = length();
  buf.adopt(release(), len);
}

void MemOutStream::terminateString() {
  int len = length();
  if (len > 0 && start[len - 1] == 0) return;
  if (ptr >= end) {
    if (maxSize && len >= maxSize) {
      // At the limit: the terminator alone may go past it.
      reallocate(len + 1);
      end = start + len + 1;
    } else {
      overrun(1, 1);
    }
  }
  *ptr++ = 0;
}

void MemOutStream::takeString(plat::DString& buf) {
  terminateString();
  int len = length();
  buf.clear();
  buf.reserve(len);
  std::memcpy(buf.data(), start, size_t(len));
  // release zeroes capacity, so the size is saved first; freeBuffer needs it to wipe the whole
  // buffer.
  int size = capacity;
  freeBuffer(release(), size);
}

}  // namespace rdr
