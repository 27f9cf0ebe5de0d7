#include "kqcore/libs/xagent/AgentParams.h"

namespace xagent {

AgentParams& AgentParams::instance() {
  static AgentParams* params = new AgentParams;
  return *params;
}

}  // namespace xagent
