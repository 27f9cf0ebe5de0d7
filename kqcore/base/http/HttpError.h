// A response status that the requester did not accept.
#pragma once

#include "kqcore/base/plat/Exception.h"

namespace http {

// Text "HTTP status %d (%s)" with the reason phrase, type "HttpStatus%d".
class HttpError : public plat::Exception {
 public:
  explicit HttpError(int status);

  int status;
};

}  // namespace http
