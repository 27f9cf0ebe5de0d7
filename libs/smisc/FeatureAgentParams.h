// The feature "AgentParams": declares the desktop agent's parameters in the
// group "Agent", a child of "Global", from the built-in "AgentParams.xml",
// so that they are set like any server setting and handed on to the agent.
// Parameters the server declares itself (logging, locale, clipboard...)
// are left out. `UpdateMethod` and `UseDamage` remain as old names of
// `CaptureMethod`.
#pragma once

#include "kqcore/base/kqutil/XmlConfig.h"
#include "libs/score/SFeature.h"

namespace plat {
class Configuration;
}

namespace smisc {

class FeatureAgentParams : public score::SFeature, private kqutil::XmlParamFilter {
 public:
  explicit FeatureAgentParams(score::SFeatureManager* manager);

  void initPass1() override {}

  // The process-wide group, made on first use.
  static plat::Configuration& agentConfig();

 private:
  // False for the server's own settings; a name the server already declares
  // elsewhere is a fatal assertion (the document and the declarations are
  // built never to collide).
  bool accept(const char* name, const char* typeName, bool advanced) override;
};

}  // namespace smisc
