// The exception of every failed key or cipher library call.
#pragma once

#include "kqcore/base/plat/Exception.h"

namespace crypto {

class MbedTlsException : public plat::Exception {
 public:
  // The text, then for a non-zero code ": " (when the text is not empty) and
  // the library's description of the code.
  MbedTlsException(const char* text, int code);
  // Formatted text; code 0.
  explicit MbedTlsException(const char* format, ...) __attribute__((format(printf, 2, 3)));

  int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace crypto
