#include "kqcore/libs/xagent/AgentParams.h"

#include "kqcore/base/kqutil/XmlConfig.h"
#include "kqcore/base/plat/BuiltinResources.h"

KQ_INCBIN(kqAgentParamsXml, KQ_AGENT_PARAMS_XML);

namespace xagent {

namespace {

// Settings the agent program already has of its own (logging, locale) stay
// out of the group.
struct NotGlobal : kqutil::XmlParamFilter {
  bool accept(const char* name, const char*, bool) override {
    return !plat::Configuration::global().get(name);
  }
};

}  // namespace

AgentParamGroup::AgentParamGroup() {
  NotGlobal filter;
  kqutil::XmlConfig::read(group, agentParamsXml(), &filter);
}

AgentParams& AgentParams::instance() {
  static AgentParams* params = new AgentParams;
  return *params;
}

const char* agentParamsXml() {
  return kqAgentParamsXml;
}

}  // namespace xagent
