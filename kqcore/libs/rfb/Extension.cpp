/*
 * Passes the extension to Connection::extensionReady, or does nothing without start.
 */
#include "kqcore/libs/rfb/Extension.h"

#include "kqcore/libs/rfb/Connection.h"

namespace rfb {

void Extension::init(Connection* conn, bool start) {
  if (start) conn->extensionReady(this);
}

}  // namespace rfb
