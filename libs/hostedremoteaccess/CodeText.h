// The texts of an error family's codes.
#pragma once

#include <cstddef>
#include <cstring>

namespace hostedremoteaccess {

struct CodeText {
  const char* code;
  const char* text;
};

// The text of `code` in `table`, or null (the code's default text).
template <size_t N>
const char* findCodeText(const CodeText (&table)[N], const char* code) {
  for (const CodeText& t : table)
    if (std::strcmp(t.code, code) == 0) return t.text;
  return nullptr;
}

}  // namespace hostedremoteaccess
