// Helpers shared by the crypto tests: hex texts, byte buffers, keys, reading
// a message back and catching the text of an exception.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace crypto::test {

using Bytes = std::vector<unsigned char>;

inline Bytes fromHex(const char* text) {
  plat::MBuf<unsigned char> b = plat::hexToBin(text);
  return Bytes(b.data(), b.data() + b.length());
}

inline std::string toHex(const void* p, int n) {
  return plat::binToHex(n, static_cast<const unsigned char*>(p)).c_str();
}
inline std::string toHex(const plat::MBuf<unsigned char>& b) {
  return toHex(b.data(), b.length());
}

// A wiped copy of `b`, as keys and counters are passed.
inline plat::MBuf<unsigned char> mbufOf(const Bytes& b) {
  return plat::MBuf<unsigned char>(b.data(), int(b.size()), true);
}

// A key of `len` bytes seed, seed + 1, ...
inline plat::MBuf<unsigned char> keyOf(int len, unsigned char seed) {
  plat::MBuf<unsigned char> k(len, true);
  for (int i = 0; i < len; i++) k[i] = static_cast<unsigned char>(seed + i);
  return k;
}

inline Bytes bytesOf(rdr::MemOutStream& s) {
  return Bytes(s.data(), s.data() + s.length());
}

// The next `n` bytes of `in` as a std::string or Bytes; sets the checkpoint
// after them.
template <typename Buf = std::string>
Buf readN(rdr::InStream& in, int n) {
  Buf b(size_t(n), 0);
  const uint8_t* p = in.readBytes(b.data(), n);
  if (p != reinterpret_cast<const uint8_t*>(b.data())) std::memcpy(b.data(), p, size_t(n));
  in.setCheckpoint();
  return b;
}

// Writes `value` big-endian into the `width` bytes of `s` at `at`.
inline void putBe(Bytes& s, size_t at, int width, uint32_t value) {
  for (int i = 0; i < width; i++) s[at + size_t(i)] = uint8_t(value >> (8 * (width - 1 - i)));
}

// A corrupt field of a serialised state and the error that refuses it.
struct BadField {
  const char* what;
  size_t at;
  int width;
  uint32_t value;
  const char* error;
};

// The text of the plat::Exception that `fn` throws (its type name into
// *type), or "(no exception)".
template <typename Fn>
std::string errorOf(Fn fn, std::string* type = nullptr) {
  try {
    fn();
  } catch (plat::Exception& e) {
    if (type) *type = e.type();
    return e.str();
  }
  return "(no exception)";
}

}  // namespace crypto::test
