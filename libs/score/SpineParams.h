// Parameters of the server spine that main and the core both read.
#pragma once

#include "kqcore/base/plat/TypedParameters.h"

namespace score {

// `Desktop`: the desktop name shown to viewers; main makes its default
// "$HOSTNAME$DPY".
plat::StringParameter& desktopParam();

}  // namespace score
