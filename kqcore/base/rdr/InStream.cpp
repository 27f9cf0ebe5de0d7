/*
 * Implements the readers that cannot be served by a plain look at the window. They go through
 * check, which asks the subclass's overrun for bytes and turns a lack of data into a rewind and a
 * BlockException. After such an exception the caller has to repeat everything since the last
 * checkpoint, not just the failed call. Multi-byte readers first ask for the whole size and fall
 * back to piecewise copying when the window still holds less.
 */
#include "kqcore/base/rdr/InStream.h"

#include <cstring>
#include <memory>

#include "kqcore/base/plat/Utf8.h"

namespace rdr {

// overrun(itemSize) contract: true when the window holds at least
// min(itemSize, what fits) unread bytes; false when no byte can come without
// blocking; EndOfStream (or EndOfMsg) when none will ever come. Bytes before
// checkpointPtr may be discarded, those from it on must stay reachable.

void InStream::setCheckpoint() {
  checkpointPos = pos();
  checkpointPtr = ptr;
}

void InStream::rewind() {
  if (!rewindable) throw plat::Exception("Attempt to rewind a non-rewindable stream");
  ptr = checkpointPtr;
}

// With the checkpoint at 10, position 13 rewinds to 10 and skips 3 bytes, which may in turn wait
// for data.
void InStream::reposition(int position) {
  if (position < checkpointPos) throw plat::Exception("Can't reposition before checkpoint");
  int distance = position - checkpointPos;
  rewind();
  skip(distance);
}

bool InStream::check(bool wait, int itemSize) {
  // A stream that cannot go back may drop everything already consumed.
  if (!rewindable) setCheckpoint();
  bool r;
  try {
    r = overrun(itemSize);
  } catch (BlockException&) {
    r = false;
  }
  if (r) {
    if (ptr < end) return true;
    // overrun reported success without a readable byte: the bytes kept since the checkpoint leave
    // no room for more.
    throw plat::Exception("InStream overrun: buffer size exceeded");
  }
  // Done before the throw, so the caller finds the stream at the start of its unit.
  if (rewindable) rewind();
  if (wait) throw BlockException();
  return false;
}

// The first check asks for the full width, but may deliver less, as at a frame boundary. The loop
// then fetches the rest as it arrives; bytes 12 34 | 56 78 still give 0x12345678.
uint32_t InStream::readSlow(int width) {
  check(true, width);
  uint32_t v = 0;
  for (int i = 0; i < width; i++) {
    if (ptr >= end) check(true, 1);
    v = (v << 8) | *ptr++;
  }
  return v;
}

const uint8_t* InStream::readBytes(void* buffer, int n) {
  if (n <= 0) return static_cast<const uint8_t*>(buffer);
  if (end - ptr < n) check(true, n);
  if (end - ptr >= n) {
    // The result points into the window, so it must be used before further reads let the stream
    // discard or move those bytes.
    const uint8_t* p = ptr;
    ptr += n;
    return p;
  }
  copyOut(static_cast<uint8_t*>(buffer), n);
  return static_cast<const uint8_t*>(buffer);
}

void InStream::copyOut(uint8_t* out, int n) {
  while (n > 0) {
    if (ptr >= end) check(true, 1);
    int chunk = int(end - ptr) < n ? int(end - ptr) : n;
    std::memcpy(out, ptr, size_t(chunk));
    ptr += chunk;
    out += chunk;
    n -= chunk;
  }
}

// With 7 bytes in the window, 2-byte items and *nItems = 10, the result is 3 items in place and
// one byte left unread.
const uint8_t* InStream::readItems(void* buffer, int itemSize, int* nItems) {
  PLAT_ASSERT(*nItems > 0);
  if (end - ptr < itemSize) check(true, itemSize);
  int avail = int(end - ptr) / itemSize;
  if (avail >= 1) {
    if (avail > *nItems) avail = *nItems;
    const uint8_t* p = ptr;
    ptr += avail * itemSize;
    *nItems = avail;
    return p;
  }
  *nItems = 1;
  // The item is split across two windows, so it is put together in `buffer`, which must hold
  // itemSize bytes.
  copyOut(static_cast<uint8_t*>(buffer), itemSize);
  return static_cast<const uint8_t*>(buffer);
}

const uint8_t* InStream::tryReadItems(int itemSize, int* nItems, bool wait) {
  PLAT_ASSERT(*nItems > 0);
  if (end - ptr < itemSize && !check(wait, itemSize)) return nullptr;
  int avail = int(end - ptr) / itemSize;
  // Reached when check found some bytes but not a whole item; they stay unread, and null comes
  // back even with wait set.
  if (avail < 1) return nullptr;
  if (avail > *nItems) avail = *nItems;
  const uint8_t* p = ptr;
  ptr += avail * itemSize;
  *nItems = avail;
  return p;
}

Bytes InStream::takeBytes(int n) {
  PLAT_ASSERT(nUnread() >= n);
  Bytes b;
  b.data = ptr;
  // A negative n passes the assertion and yields an empty run.
  b.length = n < 0 ? 0 : n;
  ptr += b.length;
  return b;
}

void InStream::skip(int n) {
  while (n > 0) {
    if (ptr >= end) check(true, 1);
    int chunk = int(end - ptr) < n ? int(end - ptr) : n;
    ptr += chunk;
    n -= chunk;
  }
}

plat::String InStream::readString(unsigned maxLength, bool repairUtf8) {
  uint32_t len = readU32();
  // Both limits are tested while the length is unsigned and before anything is allocated; as an
  // int, 0xFFFFFFFF would be -1.
  if (len > maxLength) throw StringTooLongException();
  // A length the buffer could never hold is refused like an overlong one.
  if (len > uint32_t(kMaxStringLength)) throw StringTooLongException();
  return readExactString(int(len), repairUtf8);
}

plat::String InStream::readStringN(int length, bool repairUtf8) {
  return readExactString(length, repairUtf8);
}

plat::String InStream::readString8(bool repairUtf8) {
  return readExactString(readU8(), repairUtf8);
}

plat::String InStream::readExactString(int length, bool repairUtf8) {
  if (length < 0 || length > kMaxStringLength) throw StringTooLongException();
  // Exactly the body and its NUL: strings kept from the wire hold no slack.
  std::unique_ptr<char[]> text(new char[size_t(length) + 1]);
  // May throw when data runs out; the unique_ptr then frees the array, and release below hands it
  // to the String on success.
  copyOut(reinterpret_cast<uint8_t*>(text.get()), length);
  text[size_t(length)] = '\0';
  if (repairUtf8 && !plat::isValidUtf8(text.get())) return plat::fixUtf8(text.get());
  return plat::String::adopt(text.release());
}

void InStream::readStringBody(int length, plat::DString& buf, bool repairUtf8) {
  if (length < 0 || length > kMaxStringLength) throw StringTooLongException();
  // The extra byte is for the NUL; at the maximum length the sum is 1 << 30, which still fits an
  // int.
  buf.reserve(length + 1);
  copyOut(reinterpret_cast<uint8_t*>(buf.data()), length);
  buf.data()[length] = '\0';
  if (repairUtf8) buf.makeValidUtf8();
}

plat::SecureString InStream::readString8Utf8(bool repairUtf8) {
  int len = readU8();
  plat::SecureString s;
  s.reset(new char[len + 1]());
  char* out = s.data();
  for (int i = 0; i < len; i++) out[i] = char(readU8());
  out[len] = '\0';
  // The range form covers the whole body, including anything after an embedded NUL.
  if (repairUtf8 && !plat::isValidUtf8(out, out + len)) {
    plat::String fixed = plat::fixUtf8(out, out + len);
    // The repaired text is handed over, not copied, and replaces the array read above.
    s.reset(fixed.release());
  }
  return s;
}

// CR is dropped wherever it stands and does not count towards the limit. When data runs out,
// BlockException passes through, and the next call clears `buf` and reads the line again from the
// checkpoint.
bool InStream::readLine(plat::DString& buf, int maxLength, bool* hadNul, bool repairUtf8) {
  int limit = maxLength > 0 ? maxLength : kDefaultMaxLine;
  if (hadNul) *hadNul = false;
  buf.clear();
  buf.reserve(64);
  int n = 0;
  for (;;) {
    uint8_t c;
    try {
      if (ptr >= end) check(true, 1);
      c = *ptr++;
    } catch (EndOfStream&) {
      // End of data closes a line that has characters; with none, the exception goes on to tell
      // the caller there are no more lines.
      if (n == 0) throw;
      break;
    } catch (EndOfMsg&) {
      if (n == 0) throw;
      break;
    }
    if (c == '\r') continue;
    if (c == '\n') break;
    if (c == 0 && hadNul) *hadNul = true;
    buf.reserve(n + 2);
    buf.data()[n++] = char(c);
    buf.data()[n] = '\0';
    // Tested after storing, so a limit of 3 accepts "abc" and throws on the fourth character.
    if (n > limit) {
      buf.clear();
      throw StringTooLongException();
    }
  }
  buf.data()[n] = '\0';
  if (!repairUtf8) return true;
  return !buf.makeValidUtf8();
}

int InStream::readBytesFindNul(uint8_t* buffer, int n) {
  int found = -1;
  for (int i = 0; i < n; i++) {
    buffer[i] = readU8();
    // Reading goes on after the first zero, so the stream always advances by n; 41 00 42 00
    // returns 1.
    if (buffer[i] == 0 && found < 0) found = i;
  }
  return found;
}

unsigned InStream::readRandomBelow(unsigned n) {
  if (n == 0) return readU32();
  // Values below the threshold would make the low results more likely:
  // draw again until one is accepted.
  uint32_t threshold = uint32_t(-n) % n;
  uint32_t v;
  do {
    v = readU32();
  } while (v < threshold);
  return v % n;
}

}  // namespace rdr
