// The close of a viewer that the sharing rules or the desktop user turned
// away (reason 13).
#pragma once

#include "kqcore/base/rfb/ConnClose.h"

namespace rfb {

class ServerInUse : public ConnClose {
 public:
  explicit ServerInUse(const char* text) : ConnClose(text, "ServerInUse", kRefused) {}
};

}  // namespace rfb
