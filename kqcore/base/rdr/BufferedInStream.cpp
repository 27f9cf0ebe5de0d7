/*
 * Keeps a window of unread bytes inside one owned buffer and refills it from readData when a read
 * runs past the end. Bytes before the checkpoint are dropped to make room, and offset absorbs the
 * shift so that positions stay absolute. Unread bytes can also be written to one stream and
 * appended to the window of another.
 */
#include "kqcore/base/rdr/BufferedInStream.h"

#include <cstring>

#include "kqcore/base/plat/Hex.h"

namespace rdr {

BufferedInStream::BufferedInStream(int bufferSize)
    : buffer(bufferSize < 0 ? kDefaultBufferSize : bufferSize) {
  ptr = end = checkpointPtr = buffer.data();
}

BufferedInStream::BufferedInStream(BufferedInStream&& other) noexcept
    : offset(other.offset), buffer(std::move(other.buffer)), trace(other.trace) {
  ptr = other.ptr;
  end = other.end;
  checkpointPtr = other.checkpointPtr;
  checkpointPos = other.checkpointPos;
  rewindable = other.rewindable;
  other.ptr = other.end = other.checkpointPtr = nullptr;
  other.checkpointPos = 0;
  other.offset = 0;
}

bool BufferedInStream::overrun(int itemSize) {
  uint8_t* start = buffer.data();
  const uint8_t* bufEnd = start + buffer.length();
  if (checkpointPtr != start) {
    // With offset 0, the checkpoint at 4, ptr at 24 and end at 30, 26 bytes move and offset
    // becomes 4; ptr drops to 20, so pos() still gives 24.
    int dist = int(checkpointPtr - start);
    std::memmove(start, checkpointPtr, size_t(end - checkpointPtr));
    offset = addPos(offset, dist);
    ptr -= dist;
    end -= dist;
    checkpointPtr = start;
  }
  // Capped by the room behind ptr, so true can come back with less than itemSize: a 20-byte item
  // with room for 14 waits for 14.
  int want = itemSize < int(bufEnd - ptr) ? itemSize : int(bufEnd - ptr);
  while (end - ptr < want) {
    uint8_t* dest = start + (end - start);
    int n = readData(dest, int(bufEnd - end));
    if (n <= 0) return false;
    if (trace) plat::hexDump(plat::MBuf<unsigned char>(dest, n), " <-- ", " <-- ");
    end += n;
  }
  return true;
}

void BufferedInStream::writeUnread(OutStream& out) {
  int n = nUnread();
  out.writeU32(uint32_t(n));
  out.writeBytes(ptr, n);
}

void BufferedInStream::readUnread(InStream& in) {
  uint32_t n = in.readU32();
  if (n == 0) return;
  const uint8_t* bufEnd = buffer.data() + buffer.length();
  // Unsigned, so that a corrupt length is refused rather than ignored.
  if (n > uint32_t(bufEnd - end)) throw plat::Exception("Too much data for InStream buffer");
  uint8_t* dest = buffer.data() + (end - buffer.data());
  const uint8_t* got = in.readBytes(dest, int(n));
  // readBytes may return a pointer into its own window instead of filling dest.
  if (got != dest) std::memcpy(dest, got, n);
  end += n;
}

BufferedNonBlockableInStream::BufferedNonBlockableInStream(
    BufferedNonBlockableInStream&& other) noexcept
    : BufferedInStream(std::move(other)),
      timeoutMs(other.timeoutMs),
      nonBlocking(other.nonBlocking) {}

void BufferedNonBlockableInStream::setNonBlocking(bool on) {
  nonBlocking = on;
  setCheckpoint();
  if (on) rewindable = true;
}

}  // namespace rdr
