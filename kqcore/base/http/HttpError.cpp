/*
 * Builds the message and type name of a refused status, such as HttpStatus404 for 404.
 */
#include "kqcore/base/http/HttpError.h"

#include "kqcore/base/http/HttpSyntax.h"

namespace http {

HttpError::HttpError(int status_) : plat::Exception(nullptr), status(status_) {
  appendf("HTTP status %d (%s)", status, statusText(status));
  setTypef("HttpStatus%d", status);
}

}  // namespace http
