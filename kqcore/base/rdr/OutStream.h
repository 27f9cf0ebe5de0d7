// Output byte stream over a window [ptr, end). Fixed-width writers work on
// the window and call the virtual overrun only when it is too short. All
// integers are big-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"

namespace rdr {

class OutStream {
 public:
  // spaceAvailable() of a stream without a limit.
  static constexpr int kUnlimited = 2147483647;

  OutStream() = default;
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;
  virtual ~OutStream() = default;

  virtual void writeBytes(const void* data, int length);
  // Bytes written so far.
  virtual int length() = 0;
  // Push buffered bytes towards the sink.
  virtual void flush() {}
  // Innermost stream of a chain of wrapping streams.
  virtual OutStream* bottomStream() { return this; }
  // Bytes written but not yet handed to the sink by the innermost stream.
  virtual int bytesBuffered();
  // Bytes that can be written now without blocking; kUnlimited for no limit.
  virtual int spaceAvailable() = 0;
  // Close the write direction once drained; true when done.
  virtual bool shutdownWrite() { return false; }
  virtual void setThrowErrors(bool) {}
  // Make room for at least one item of itemSize bytes; returns how many of
  // the nItems fit in the window now (at least 1).
  virtual int overrun(int itemSize, int nItems) = 0;

  void writeU8(uint8_t v) {
    if (ptr >= end) overrun(1, 1);
    *ptr++ = v;
  }
  // The wider writers store once through a local copy of the window
  // pointer: a store through a byte pointer may alias the member, which
  // would otherwise be reloaded after every byte.
  void writeU16(uint16_t v) {
    if (end - ptr < 2) overrun(2, 1);
    uint8_t* p = ptr;
    storeBig(p, v);
    ptr = p + 2;
  }
  void writeU32(uint32_t v) {
    if (end - ptr < 4) overrun(4, 1);
    uint8_t* p = ptr;
    storeBig(p, v);
    ptr = p + 4;
  }
  void writeS8(int8_t v) { writeU8(uint8_t(v)); }
  void writeS16(int16_t v) { writeU16(uint16_t(v)); }
  void writeS32(int32_t v) { writeU32(uint32_t(v)); }

  // U8 length (the text is cut to 255 bytes), then the bytes.
  void writeString8(const char* text);
  // U32 length (bounded by limit; -1 for none), then the bytes.
  void writeString32(const char* text, int limit = -1);
  // Advance over n bytes, leaving them as they are (filled in later).
  void skip(int n);

  uint8_t* getPtr() const noexcept { return ptr; }
  uint8_t* getEnd() const noexcept { return end; }
  int nSpace() const noexcept { return int(end - ptr); }
  void setptr(uint8_t* p) {
    PLAT_ASSERT(p >= ptr && p <= end);
    ptr = p;
  }

 protected:
  // One big-endian store of v at p.
  template <typename T>
  static void storeBig(uint8_t* p, T v) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      if constexpr (sizeof(T) == 4)
        v = __builtin_bswap32(v);
      else
        v = __builtin_bswap16(v);
    }
    std::memcpy(p, &v, sizeof(T));
  }

  uint8_t* ptr = nullptr;
  uint8_t* end = nullptr;
};

// Copies what `in` has ready into `out` without blocking. True when the input
// has ended; false when it stopped for lack of input or output space (or,
// with throwWhenFull, OutStreamFull when the output has no space).
bool copyAvailable(InStream& in, OutStream& out, bool throwWhenFull);

}  // namespace rdr
