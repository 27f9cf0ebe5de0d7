/*
 * Builds the exceptions that report mbedtls failures, either from a text and an error code that
 * the library describes in words or from a printf-style format.
 */
#include "kqcore/base/crypto/MbedTlsException.h"

#include <mbedtls/error.h>

#include <cstdarg>

namespace crypto {

MbedTlsException::MbedTlsException(const char* text, int code)
    : plat::Exception(text), code_(code) {
  setType("MbedTls");
  // Code 0 leaves the text as it is.
  if (code != 0) {
    char desc[200];
    mbedtls_strerror(code, desc, sizeof(desc));
    if (text && *text)
      appendf(": %s", desc);
    else
      appendf("%s", desc);
  }
}

MbedTlsException::MbedTlsException(const char* format, ...) : plat::Exception(""), code_(0) {
  setType("MbedTls");
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
}

}  // namespace crypto
