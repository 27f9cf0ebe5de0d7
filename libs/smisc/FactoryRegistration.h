// The security features of this library register their factories through
// score's registration holder.
#pragma once

#include "libs/score/FactoryRegistration.h"

namespace smisc {

using score::FactoryRegistration;
using score::makeRegistration;

}  // namespace smisc
