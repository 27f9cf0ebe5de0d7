// The agent's own parameters: the group "Agent", whose values the server
// sends with "setParams". Names and defaults match the server's
// declarations, so that an agent run by hand behaves like one the server
// starts.
#pragma once

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace xagent {

struct AgentParams {
  // The process-wide group and its parameters, made on first use.
  static AgentParams& instance();

  plat::Configuration group{"Agent"};
  plat::IntParameter captureMethod{
      "CaptureMethod", "0 best, 1 polling, 2 DAMAGE", 0, false, &group, 0, 2};
  plat::IntParameter pollInterval{"PollInterval", "Polling period in ms", 50, false, &group, 1};
  plat::IntParameter updatePeriod{
      "UpdatePeriod", "Minimum time in milliseconds between updates", 25, true, &group, 0};
  plat::IntParameter updateBatchDelay{"UpdateBatchDelay",
                                      "Time in milliseconds to delay in order to batch updates",
                                      1,
                                      true,
                                      &group,
                                      0};
  plat::IntParameter pollCursorTime{
      "PollCursorTime", "How often to poll for cursor movement in ms", 100, false, &group, 0};
  plat::IntParameter maxGrabRects{
      "_MaxGrabRects", "Most separate grabs per update", 20, false, &group, 0};
  plat::BoolParameter useXShm{"_UseXShm", "Capture with MIT-SHM", true, false, &group};
  plat::BoolParameter useXFixes{"UseXFixes",
                                "Whether to use the XFixes extension to track cursor changes.",
                                true, true, &group};
  plat::BoolParameter usePointerMapping{
      "UsePointerMapping",
      "Take the X11 pointer mapping into account when injecting button presses", true, true,
      &group};
  plat::BoolParameter alterShiftWithMods{
      "AlterShiftWithMods", "Release or press Shift to reach a key's symbol", true, false, &group};
  plat::BoolParameter debugUpdates{"_AgentDebugUpdates", "Log every update", false, false, &group};
  plat::StringParameter monitor{"Monitor", "The monitor to show, empty for all", "", false, &group};
  plat::StringParameter randr{"RandR", "Display geometries offered through RANDR", "", false,
                              &group};
};

}  // namespace xagent
