// What the fuzz targets share: the reader's own refusals (plat::Exception)
// are the expected answer to bad input; anything else, a sanitizer report,
// a fatal assertion or another exception, is a finding.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Writes `bytes` to the file `name` in a directory of this run's own that
// goes at exit (one file name per process); returns its path.
inline std::string scratchFile(const char* name, const std::string& bytes) {
  static std::string dir, file;
  if (dir.empty()) {
    char made[] = "/tmp/kq-fuzz-XXXXXX";
    if (!mkdtemp(made)) abort();
    dir = made;
    file = dir + "/" + name;
    atexit([] {
      unlink(file.c_str());
      rmdir(dir.c_str());
    });
  }
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  std::fclose(f);
  return file;
}

}  // namespace fuzz
