// Response-list wire bytes built by hand, for the tests of the readers.
#pragma once

#include <cstdint>
#include <string>

namespace kqexpr::test {

// Self: the builder type the chained calls return.
template <typename Self>
struct WireBase {
  std::string bytes;
  Self& u8(int v) {
    bytes += char(v);
    return self();
  }
  Self& u16(int v) { return u8(v >> 8).u8(v & 0xFF); }
  Self& u32(uint32_t v) { return u16(int(v >> 16)).u16(int(v & 0xFFFF)); }
  Self& id(const std::string& s) {
    u8(int(s.size()));
    bytes += s;
    return self();
  }
  Self& str32(const std::string& s) {
    u32(uint32_t(s.size()));
    bytes += s;
    return self();
  }
  Self& boolean(const std::string& name, int v) { return id(name).u8(1).u8(v); }
  Self& num(const std::string& name, uint32_t v) { return id(name).u8(2).u32(v); }
  // A string with its text and `pad` zero bytes.
  Self& str(const std::string& name, const std::string& text, int pad) {
    id(name).u8(3).u16(int(text.size()));
    bytes += text;
    bytes += std::string(size_t(pad), '\0');
    return self();
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

struct Wire : WireBase<Wire> {};

}  // namespace kqexpr::test
