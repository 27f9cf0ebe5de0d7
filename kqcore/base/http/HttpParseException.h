// Malformed HTTP text: a header block, a status line or a token list.
#pragma once

#include "kqcore/base/plat/Exception.h"

namespace http {

// Type "HttpParse".
class HttpParseException : public plat::Exception {
 public:
  explicit HttpParseException(const char* text);
};

}  // namespace http
