// Builders of "RFB" video payloads for the tests, laid out as the server
// writes them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace refviewer::payload {

// Builds payloads as the server lays them out.
class PayloadBytes {
 public:
  PayloadBytes& raw(const std::string& s) {
    b += s;
    return *this;
  }
  PayloadBytes& u8(unsigned v) {
    b += char(uint8_t(v));
    return *this;
  }
  PayloadBytes& u16(unsigned v) { return u8(v >> 8).u8(v); }
  PayloadBytes& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  // The fewest groups that hold v as a signed number.
  PayloadBytes& varS(int64_t v) {
    for (;;) {
      unsigned group = unsigned(v & 0x7F);
      v >>= 7;
      bool done = (v == 0 && !(group & 0x40)) || (v == -1 && (group & 0x40));
      u8(group | (done ? 0 : 0x80));
      if (done) return *this;
    }
  }
  std::string str() const { return b; }

 private:
  std::string b;
};

inline const std::string kRgb888("\x20\x18\x00\x01\x00\xFF\x00\xFF\x00\xFF\x10\x08\x00\x00\x00\x00",
                                 16);
inline const std::string kPalette8(
    "\x08\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);

inline std::string payloadStart(int number, bool frameStart, int w = 4, int h = 2,
                                const std::string& pf = kRgb888) {
  PayloadBytes p;
  p.u16(unsigned(number) | (frameStart ? 0x8000u : 0u));
  if (frameStart) p.u32(uint32_t(w)).u32(uint32_t(h)).raw(pf);
  return p.str();
}

// A rectangle record: the encoding, the four differences, the data.
inline std::string record(int encoding, int dx, int dy, int dw, int dh, const std::string& data) {
  return PayloadBytes().varS(encoding).varS(dx).varS(dy).varS(dw).varS(dh).raw(data).str();
}

// A fragment with its two-byte header (flags: 2 first, 1 last); at most
// 4095 bytes.
inline std::string fragment(const std::string& bytes, unsigned flags = 3) {
  unsigned v = unsigned(bytes.size()) * 4 + flags;
  return PayloadBytes().u8((v & 0x7F) | 0x80).u8(v >> 7).raw(bytes).str();
}

// Raw pixels of rgb888, little-endian 0x00RRGGBB.
inline std::string rawPixels(std::initializer_list<uint32_t> px) {
  PayloadBytes p;
  for (uint32_t v : px) p.u8(v & 0xFF).u8(v >> 8 & 0xFF).u8(v >> 16 & 0xFF).u8(0);
  return p.str();
}

}  // namespace refviewer::payload
