/*
 * Closes an owned descriptor when its handler is destroyed; close errors are ignored.
 */
#include "kqcore/base/io/FdHandler.h"

#include <unistd.h>

namespace io {

FdHandler::~FdHandler() {
  if (fd >= 0 && ownsFd) close(fd);
  fd = -1;
}

}  // namespace io
