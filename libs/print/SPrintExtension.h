// Remote printing with a viewer: the file-transfer extension under the name
// "Printing", open to sessions that hold the permission "r".
#pragma once

#include "libs/ft/SExtension.h"

namespace print {

class SPrintExtension : public ft::SExtension {
 public:
  const char* getName() override { return "Printing"; }
  bool isAllowed(rfb::Connection* conn) override;
};

}  // namespace print
