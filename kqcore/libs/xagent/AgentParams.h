// The agent's own parameters: the group "Agent", whose values the server
// sends with "setParams". The declarations come from AgentParams.xml, the
// same document the server embeds to declare them on its side, so names,
// types and defaults cannot drift apart.
#pragma once

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace xagent {

// The group, filled from the document before any parameter is looked up.
struct AgentParamGroup {
  AgentParamGroup();
  plat::Configuration group{"Agent"};
};

struct AgentParams : AgentParamGroup {
  // The process-wide group and its parameters, made on first use.
  static AgentParams& instance();

  plat::IntParameter& captureMethod = *group.getIntParam("CaptureMethod");
  plat::IntParameter& pollInterval = *group.getIntParam("PollInterval");
  plat::IntParameter& updatePeriod = *group.getIntParam("UpdatePeriod");
  plat::IntParameter& updateBatchDelay = *group.getIntParam("UpdateBatchDelay");
  plat::IntParameter& pollCursorTime = *group.getIntParam("PollCursorTime");
  plat::IntParameter& maxGrabRects = *group.getIntParam("_MaxGrabRects");
  plat::BoolParameter& useXShm = *group.getBoolParam("_UseXShm");
  plat::BoolParameter& useXFixes = *group.getBoolParam("UseXFixes");
  plat::BoolParameter& usePointerMapping = *group.getBoolParam("UsePointerMapping");
  plat::BoolParameter& alterShiftWithMods = *group.getBoolParam("AlterShiftWithMods");
  plat::BoolParameter& debugUpdates = *group.getBoolParam("_AgentDebugUpdates");
  plat::StringParameter& monitor = *group.getStringParam("Monitor");
  plat::StringParameter& randr = *group.getStringParam("RandR");
};

// The document, NUL-terminated.
const char* agentParamsXml();

}  // namespace xagent
