/*
 * Carries the reason a connection ended as an exception, gives each kind a short text, and throws
 * the protocol kind from a printf-style format.
 */
#include "tools/refviewer/ViewerError.h"

#include <cstdarg>
#include <cstdio>

namespace refviewer {

ViewerError::ViewerError(Kind kind, const std::string& message, const std::string& typeName,
                         int closeFlags)
    : std::runtime_error(message), kind_(kind), typeName_(typeName), closeFlags_(closeFlags) {}

const char* ViewerError::kindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::Protocol:
      return "protocol error";
    case Kind::Refused:
      return "connection refused";
    case Kind::AuthFailed:
      return "security failure";
    case Kind::Closed:
      return "closed by server";
    case Kind::Unsupported:
      return "unsupported";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

void protocolError(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // A longer text is cut to 511 characters plus the terminator.
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  throw ViewerError(ViewerError::Kind::Protocol, text);
}

}  // namespace refviewer
