// Wire bytes of element and response lists built by hand, for the tests.
#pragma once

#include <cstdint>
#include <string>

#include "kqcore/base/kqexpr/ResponseWire_test.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace intText::test {

struct Wire : kqexpr::test::WireBase<Wire> {
  Wire& str8(const std::string& s) { return id(s); }
  // The code, id, empty condition and auxiliary of an element.
  Wire& head(int code, const std::string& id) { return u8(code).str8(id).str32("").str32(""); }
  Wire& edit(const std::string& id) { return head(1, id).str32("L").u8(0).str32("").str32(""); }
  Wire& message(const std::string& id, const std::string& text = "m") {
    return head(5, id).str32(text);
  }
  // A choice (code 2) or list (3) of n items "c0", "c1", ...
  Wire& items(int code, const std::string& id, int n, bool allowOther, uint32_t selected) {
    head(code, id).str32("").u16(n);
    for (int i = 0; i < n; i++) str32("c" + std::to_string(i));
    if (code == 2) u8(allowOther ? 1 : 0);
    return u32(selected);
  }
  // Responses; a text gets its padding.
  Wire& rBool(const std::string& name, int v) { return boolean(name, v); }
  Wire& rNum(const std::string& name, uint32_t v) { return num(name, v); }
  Wire& rText(const std::string& name, const std::string& text) {
    size_t padded = ((text.empty() ? 1 : text.size()) + 31) / 32 * 32;
    return str(name, text, int(padded - text.size()));
  }
};

inline std::string bytesOf(rdr::MemOutStream& out) {
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

}  // namespace intText::test
