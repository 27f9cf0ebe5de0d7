// Test helper: starts a private X server (Xvfb, Xorg) on the first free
// display number from a start; shared with the agent's tests.
#pragma once

#include "kqcore/libs/xagent/XServerStart_test.h"

namespace qorSvr {

using xagent::test::StartedX;
using xagent::test::startXServer;

}  // namespace qorSvr
