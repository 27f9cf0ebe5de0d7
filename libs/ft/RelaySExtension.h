// The viewers' file-transfer extension of the server's module: as
// ft::SExtension, and a failed sink's text also reaches the window that is
// the source of a relayed file.
#pragma once

#include "libs/ft/SExtension.h"

namespace ft {

class RelaySExtension : public SExtension {
 public:
  // Takes the managers at once, so that a share published before the
  // connection's first writing pass is still advertised to it.
  void addConnection(rfb::Connection* conn) override;
  void processFileError(rfb::Connection* conn, const FileId& id, const char* message) override;
};

}  // namespace ft
