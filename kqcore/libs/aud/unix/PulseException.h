// The failures of the PulseAudio code.
#pragma once

#include "kqcore/base/plat/Exception.h"

namespace aud {

// Type "PulseException".
class PulseException : public plat::Exception {
 public:
  explicit PulseException(const char* text);
  // The int only selects this overload.
  PulseException(int, const char* format, ...) __attribute__((format(printf, 3, 4)));

 protected:
  PulseException() noexcept = default;
};

// "%s: %s (%d)": the library function, the library's text for the code and
// the code; type "PulseError".
class PulseError : public PulseException {
 public:
  PulseError(const char* function, int code);

  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Type "PulseCancelled".
class PulseCancelled : public PulseException {
 public:
  explicit PulseCancelled(const char* text);
};

}  // namespace aud
