// What the fuzz targets share: the reader's own refusals (plat::Exception)
// are the expected answer to bad input; anything else, a sanitizer report,
// a fatal assertion or another exception, is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kqcore/base/plat/Exception.h"

namespace fuzz {

template <typename Fn>
void refusalIsFine(Fn&& fn) {
  try {
    fn();
  } catch (const plat::Exception&) {
  }
}

// The input as text (NUL-terminated by std::string).
inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Splits the input at the first NUL byte: `first` before it, `rest` after
// (empty when there is none).
inline void splitAtNul(const uint8_t* data, size_t size, std::string& first, std::string& rest) {
  std::string all = text(data, size);
  size_t nul = all.find('\0');
  first = all.substr(0, nul);
  rest = nul == std::string::npos ? std::string() : all.substr(nul + 1);
}

}  // namespace fuzz
