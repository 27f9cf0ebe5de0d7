// Reads the fields of an extension message's payload, big-endian; running
// past the end throws ViewerError (Protocol) "<what> message too short".
#pragma once

#include <cstdint>
#include <string>

#include "tools/refviewer/ViewerError.h"

namespace refviewer {

class PayloadReader {
 public:
  PayloadReader(const std::string& payload, const char* what) : s(payload), what(what) {}

  uint8_t u8() {
    need(1);
    return uint8_t(s[pos++]);
  }
  uint16_t u16() { return uint16_t(be(2)); }
  uint32_t u32() { return uint32_t(be(4)); }
  uint64_t u64() { return be(8); }
  std::string bytes(size_t n) {
    need(n);
    std::string out = s.substr(pos, n);
    pos += n;
    return out;
  }
  std::string string8() { return bytes(u8()); }
  // A u32 length, at most limit bytes.
  std::string string32(uint32_t limit) {
    uint32_t n = u32();
    if (n > limit)
      throw ViewerError(ViewerError::Kind::Protocol, std::string(what) + " string of " +
                                                         std::to_string(n) + " bytes is too long");
    return bytes(n);
  }
  bool atEnd() const noexcept { return pos == s.size(); }
  size_t left() const noexcept { return s.size() - pos; }

 private:
  uint64_t be(int n) {
    need(size_t(n));
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | uint8_t(s[pos++]);
    return v;
  }
  void need(size_t n) const {
    if (s.size() - pos < n)
      throw ViewerError(ViewerError::Kind::Protocol, std::string(what) + " message too short");
  }

  const std::string& s;
  const char* what;
  size_t pos = 0;
};

}  // namespace refviewer
