/*
 * Builds the message and type of the PulseAudio failures. Each constructor sets its type last, so
 * a derived class replaces the type its base has just set.
 */
#include "kqcore/libs/aud/unix/PulseException.h"

#include "kqcore/libs/aud/unix/PulseBindings.h"

namespace aud {

PulseException::PulseException(const char* text) {
  setText(text);
  setType("PulseException");
}

PulseException::PulseException(int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vappendf(format, ap);
  va_end(ap);
  setType("PulseException");
}

PulseError::PulseError(const char* function, int code) : code_(code) {
  // The text of the code is only a nicety: never fail over it.
  const char* text = nullptr;
  // Without the function, or on a null answer, code 3 reads "unknown error (3)".
  if (pulselib::has_pa_strerror()) text = pulselib::pa_strerror()(code);
  appendf("%s: %s (%d)", function ? function : "", text ? text : "unknown error", code);
  setType("PulseError");
}

PulseCancelled::PulseCancelled(const char* text) : PulseException(text) {
  setType("PulseCancelled");
}

}  // namespace aud
