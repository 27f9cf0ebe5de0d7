/*
 * Takes both managers for a connection as soon as it is added, and lets the relay note an allowed
 * viewer's file error before the base class handles it.
 */
#include "libs/ft/RelaySExtension.h"

#include <vector>

#include "libs/ft/ProxyUploadManager.h"

namespace ft {

void RelaySExtension::addConnection(rfb::Connection* conn) {
  SExtension::addConnection(conn);
  getUploadManager(conn);
  getDownloadManager(conn);
}

void RelaySExtension::processFileError(rfb::Connection* conn, const FileId& id,
                                       const char* message) {
  if (isAllowed(conn)) proxy::noteDestinationFailure(this, conn, id, message);
  SExtension::processFileError(conn, id, message);
}

}  // namespace ft
