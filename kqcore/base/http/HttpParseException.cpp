/*
 * Builds the parse error from its text and tags it with the type name callers can tell it by.
 */
#include "kqcore/base/http/HttpParseException.h"

namespace http {

HttpParseException::HttpParseException(const char* text) : plat::Exception(text) {
  setType("HttpParse");
}

}  // namespace http
