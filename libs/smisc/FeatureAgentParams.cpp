/*
 * Embeds the parameter document in the program, registers it as a built-in resource during static
 * initialisation, and reads it into the group "Agent" when the feature is constructed. While
 * reading, names pass through accept(), which drops those the server declares. The old names are
 * then attached as aliases, and finally the group becomes a child of "Global", where ordinary
 * settings reach it.
 */
#include "libs/smisc/FeatureAgentParams.h"

#include <strings.h>

#include <string>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/ParameterAlias.h"

KQ_INCBIN(kqServerAgentParamsXml, KQ_AGENT_PARAMS_XML);

namespace smisc {

namespace {

const plat::BuiltinResourceRegistrar registrar("AgentParams.xml",
                                               uint32_t(kqServerAgentParamsXmlEnd -
                                                        kqServerAgentParamsXml),
                                               kqServerAgentParamsXml);

// Matched ignoring case in accept(). A name declared both in the document and by the server
// belongs here, otherwise the assertion there fires.
const char* const kServerOwned[] = {"MaxOutBufferSize",
                                    "LazyFlushTimeout",
                                    "Locale",
                                    "Log",
                                    "LogFile",
                                    "LogDir",
                                    "LogKeepDays",
                                    "CompactLog",
                                    "SimpleRegions",
                                    "ppmm",
                                    "TextSizeFactor",
                                    "_BadUtf8Assert",
                                    "_UnixSocketRefreshInterval",
                                    "CreateProcessWithLogonFlags",
                                    "EnableClipboard",
                                    "poll",
                                    "SendPrimary",
                                    "UseCutBuffer",
                                    "ElevateCmd",
                                    "ElevateCmdSingleArg",
                                    "WMDecorationWidth",
                                    "WMDecorationHeight"};

// `UpdateMethod` 0 meant polling; `UseDamage` 1 meant using DAMAGE where it
// works, which is the optimal method. Any other single character is the
// optimal method too.
class CaptureMethodAlias : public plat::ParameterAlias {
 public:
  // No fixed target: expand() names the parameter it sets.
  CaptureMethodAlias() : plat::ParameterAlias(nullptr) {}
  bool expand(const char*, const char* value, plat::ParamValueMap& out) override {
    // Exactly one character is accepted, so "" and "10" are refused and leave the map untouched.
    // "0" becomes method 1 (polling); "1" or "2" becomes method 0.
    if (!value || !value[0] || value[1]) return false;
    out[plat::String("CaptureMethod")] = plat::String(value[0] == '0' ? "1" : "0");
    return true;
  }
};

// One object serves both old names; the group is given its address, so it lives as long as the
// process.
CaptureMethodAlias captureMethodAlias;

}  // namespace

FeatureAgentParams::FeatureAgentParams(score::SFeatureManager* manager)
    : score::SFeature("AgentParams", manager) {
  plat::BuiltinResource res = plat::findBuiltinResource("AgentParams.xml");
  if (!res.data) return;
  // The resource is a pointer and a size, while the reader takes a C string; the copy supplies the
  // terminating null.
  std::string text(static_cast<const char*>(res.data), res.size);
  plat::Configuration& group = agentConfig();
  kqutil::XmlConfig::read(group, text.c_str(), this);
  group.addAlias("UpdateMethod", &captureMethodAlias);
  group.addAlias("UseDamage", &captureMethodAlias);
  plat::Configuration::global().setChild(&group, true);
}

plat::Configuration& FeatureAgentParams::agentConfig() {
  // Reachable until exit: "Global" keeps a pointer to it.
  static plat::Configuration* group = new plat::Configuration("Agent");
  return *group;
}

bool FeatureAgentParams::accept(const char* name, const char*, bool) {
  for (const char* owned : kServerOwned)
    if (strcasecmp(owned, name) == 0) return false;
  PLAT_ASSERT_MSG(!plat::Configuration::global().get(name), "Duplicate parameter %s in agent",
                  name);
  return true;
}

}  // namespace smisc
