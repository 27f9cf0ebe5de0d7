// Test helper: a private Xorg server with the dummy video driver; shared
// with the agent's tests.
#pragma once

#include "kqcore/libs/xagent/XorgDummy_test.h"

namespace qorSvr {

using xagent::test::XorgDummy;

}  // namespace qorSvr
