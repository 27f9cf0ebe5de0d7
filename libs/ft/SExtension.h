// File transfer with a viewer: the extension "FileTransfer", open to
// sessions that hold the permission "t".
#pragma once

#include "libs/ft/Extension.h"

namespace ft {

class SExtension : public Extension {
 public:
  const char* getName() override { return "FileTransfer"; }
  // File-transfer messages count as the viewer's activity.
  bool processMsg(rdr::InStream& is, rfb::Connection* conn) override;
  bool isAllowed(rfb::Connection* conn) override;
  bool wantCompression(rfb::Connection*) override { return true; }
};

}  // namespace ft
