// Input byte stream over a window [ptr, end) of some buffer. Fixed-width
// readers work on the window and call the virtual overrun only at its edge.
// A checkpoint marks the oldest byte that must stay reachable: when data runs
// out mid-unit, a rewindable stream goes back to it and throws
// BlockException so that the whole unit can be read again later.
// All integers are big-endian.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/Exceptions.h"

namespace rdr {

// Stream positions and lengths are 32-bit; a stream that carries more than
// 2 GiB wraps them rather than overflowing.
inline int addPos(int a, int b) noexcept {
  return int(unsigned(a) + unsigned(b));
}

// A run of bytes inside some buffer.
struct Bytes {
  int length = 0;
  const uint8_t* data = nullptr;
};

class InStream {
 public:
  // Longest body readStringBody accepts: its buffer must stay within what a
  // plat::DString can hold.
  static constexpr int kMaxStringLength = (1 << 30) - 1;
  // Line limit of readLine when it is given 0.
  static constexpr int kDefaultMaxLine = 0x40000;

  InStream() = default;
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;
  virtual ~InStream() = default;

  // Bytes consumed since the stream began.
  virtual int pos() = 0;
  virtual void setCheckpoint();
  // Back to the checkpoint; throws on a non-rewindable stream.
  virtual void rewind();
  // Rewind, then skip forward to `position` (not before the checkpoint).
  virtual void reposition(int position);
  // No more data will come in the current unit (message, memory block).
  virtual bool atEnd() { return false; }

  // Called when the window holds fewer bytes than needed. True: the window
  // holds at least one byte (maybe fewer than itemSize). Without data a
  // rewindable stream rewinds; then wait = true throws BlockException and
  // wait = false returns false.
  bool check(bool wait, int itemSize);

  int nUnread() const noexcept { return int(end - ptr); }
  const uint8_t* getPtr() const noexcept { return ptr; }
  const uint8_t* getEnd() const noexcept { return end; }
  void setptr(const uint8_t* p) {
    PLAT_ASSERT(p >= ptr && p <= end);
    ptr = p;
  }
  bool isRewindable() const noexcept { return rewindable; }
  // Not rewindable: the checkpoint follows the read position at every
  // overrun, so a unit larger than the buffer can be read (blocking readers),
  // and rewind throws.
  void setRewindable(bool on) noexcept { rewindable = on; }
  int getCheckpointPos() const noexcept { return checkpointPos; }

  uint8_t readU8() {
    if (ptr >= end) check(true, 1);
    return *ptr++;
  }
  uint16_t readU16() {
    if (end - ptr < 2) return uint16_t(readSlow(2));
    uint16_t v = uint16_t((ptr[0] << 8) | ptr[1]);
    ptr += 2;
    return v;
  }
  uint32_t readU32() {
    if (end - ptr < 4) return readSlow(4);
    uint32_t v = (uint32_t(ptr[0]) << 24) | (uint32_t(ptr[1]) << 16) | (uint32_t(ptr[2]) << 8) |
                 uint32_t(ptr[3]);
    ptr += 4;
    return v;
  }
  int8_t readS8() { return int8_t(readU8()); }
  int16_t readS16() { return int16_t(readU16()); }
  int32_t readS32() { return int32_t(readU32()); }

  // n bytes: a pointer into the window when they are all there (no copy),
  // else copied into `buffer`, which is returned. The bytes are in `buffer`
  // only when the result is `buffer`.
  [[nodiscard]] const uint8_t* readBytes(void* buffer, int n);
  // As many whole items as the window holds, up to *nItems (> 0), in place;
  // or one item copied into `buffer`. *nItems receives the count.
  const uint8_t* readItems(void* buffer, int itemSize, int* nItems);
  // The same without the copy: null when not even one item is available.
  const uint8_t* tryReadItems(int itemSize, int* nItems, bool wait);
  // n bytes already in the window; advances past them.
  Bytes takeBytes(int n);
  void skip(int n);

  // U32 length (at most maxLength, else StringTooLongException with the
  // body unread), then the body. These three hold exactly the text's bytes.
  plat::String readString(unsigned maxLength, bool repairUtf8);
  plat::String readStringN(int length, bool repairUtf8);
  // U8 length, then the body.
  plat::String readString8(bool repairUtf8);
  // `length` bytes into `buf`, NUL-terminated; embedded NULs stay. With
  // repairUtf8 invalid UTF-8 is replaced by its repaired form.
  void readStringBody(int length, plat::DString& buf, bool repairUtf8);
  plat::SecureString readString8Utf8(bool repairUtf8);
  // One line without CR and LF; see InStream.cpp. With repairUtf8 the result
  // is false when the text had to be repaired.
  bool readLine(plat::DString& buf, int maxLength, bool* hadNul, bool repairUtf8);
  // Exactly n bytes into `buffer`; index of the first zero byte or -1.
  int readBytesFindNul(uint8_t* buffer, int n);
  // Uniform value in [0, n) from a stream of random bytes; n = 0 gives a
  // plain readU32().
  unsigned readRandomBelow(unsigned n);

 protected:
  // Make bytes available; see InStream.cpp for the contract.
  virtual bool overrun(int itemSize) = 0;

  const uint8_t* ptr = nullptr;
  const uint8_t* end = nullptr;
  const uint8_t* checkpointPtr = nullptr;
  int checkpointPos = 0;
  bool rewindable = true;

 private:
  // readStringBody into an array of exactly the body's size.
  plat::String readExactString(int length, bool repairUtf8);
  uint32_t readSlow(int width);
  void copyOut(uint8_t* out, int n);
};

}  // namespace rdr
