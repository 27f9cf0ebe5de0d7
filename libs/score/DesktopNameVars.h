// The variables of the desktop name (`Desktop`, default "$HOSTNAME$DPY"):
// HOSTNAME is the host of DISPLAY, else this machine's short name; DPY is
// ":<display>[.<screen>]", empty for display 0.
#pragma once

#include "kqcore/base/plat/String.h"

namespace score {

class DesktopNameVars {
 public:
  // From the X display name (DISPLAY).
  explicit DesktopNameVars(const char* display);

  // From these variables, else the environment; a name defined in neither
  // expands to nothing.
  plat::String expand(const char* text) const;

  const plat::StringMap& vars() const noexcept { return vars_; }

 private:
  plat::StringMap vars_;
};

}  // namespace score
