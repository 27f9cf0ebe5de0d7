/*
 * Splits writes and skips of arbitrary length across the window, asking overrun for room whenever
 * the window is used up, and copies ready input in chunks bounded by the output's free space. An
 * overrun that returns must leave at least one free byte, or the loops here would not advance.
 */
#include "kqcore/base/rdr/OutStream.h"

#include <cstring>

#include "kqcore/base/plat/String.h"

namespace rdr {

void OutStream::writeBytes(const void* data, int length) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (ptr >= end) overrun(1, length);
    int chunk = int(end - ptr) < length ? int(end - ptr) : length;
    std::memcpy(ptr, in, size_t(chunk));
    ptr += chunk;
    in += chunk;
    length -= chunk;
  }
}

int OutStream::bytesBuffered() {
  OutStream* bottom = bottomStream();
  return bottom == this ? 0 : bottom->bytesBuffered();
}

void OutStream::writeString8(const char* text) {
  int len = plat::strNLen(text, 255);
  // Strictly greater, because the length byte needs room too: 5 characters take 6 bytes.
  if (end - ptr > len) {
    uint8_t* p = ptr;
    *p = uint8_t(len);
    std::memcpy(p + 1, text, size_t(len));
    ptr = p + 1 + len;
    return;
  }
  writeU8(uint8_t(len));
  writeBytes(text, len);
}

void OutStream::writeString32(const char* text, int limit) {
  int len = plat::strNLen(text, limit);
  writeU32(uint32_t(len));
  writeBytes(text, len);
}

void OutStream::skip(int n) {
  while (n > 0) {
    if (ptr >= end) overrun(1, n);
    int chunk = int(end - ptr) < n ? int(end - ptr) : n;
    ptr += chunk;
    n -= chunk;
  }
}

bool copyAvailable(InStream& in, OutStream& out, bool throwWhenFull) {
  try {
    out.flush();
    int space = out.spaceAvailable();
    for (;;) {
      // Space is checked before input is taken, so bytes the output cannot accept stay unread in
      // the input.
      if (space <= 0) {
        if (throwWhenFull) throw OutStreamFull();
        return false;
      }
      if (in.nUnread() == 0 && !in.check(false, 1)) return false;
      int n = in.nUnread() < space ? in.nUnread() : space;
      Bytes b = in.takeBytes(n);
      out.writeBytes(b.data, b.length);
      in.setCheckpoint();
      out.flush();
      space = out.spaceAvailable();
    }
  } catch (EndOfStream&) {
    // End of input is a normal outcome here, not an error.
    return true;
  } catch (EndOfMsg&) {
    return true;
  }
}

}  // namespace rdr
