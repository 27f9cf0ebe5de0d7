// "MultiSurface": announces a capability by being enabled; it has no
// messages of its own.
#pragma once

#include "kqcore/libs/rfb/Extension.h"

namespace rfbext {

class MultiSurfaceExtension : public rfb::SExtension {
 public:
  const char* getName() override { return "MultiSurface"; }
};

}  // namespace rfbext
