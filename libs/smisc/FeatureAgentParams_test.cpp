/*
 * Checks that constructing the feature fills the process-wide group with the expected defaults and
 * that the old names set the capture method through "Global". The fixture builds a fresh feature
 * for each test, but the group is shared by them, so its values are put back to their defaults
 * afterwards.
 */
#include "libs/smisc/FeatureAgentParams.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/score/SFeatureManager.h"

namespace smisc {
namespace {

class AgentParamsTest : public ::testing::Test {
 protected:
  AgentParamsTest() { new FeatureAgentParams(&mgr); }
  ~AgentParamsTest() override {
    for (plat::ConfigParameter* p = group.getFirst(); p; p = p->getNext()) p->resetToDefault(false);
  }
  score::SFeatureManager mgr;
  plat::Configuration& group = FeatureAgentParams::agentConfig();
};

TEST_F(AgentParamsTest, DeclaresTheAgentsOwnParametersUnderGlobal) {
  const auto& children = plat::Configuration::global().getChildren();
  EXPECT_NE(std::find(children.begin(), children.end(), &group), children.end());
  const struct {
    const char* name;
    const char* value;
    bool advanced;
  } declared[] = {{"CaptureMethod", "0", false},  {"PollInterval", "50", false},
                  {"_MaxGrabRects", "20", false}, {"UseXFixes", "1", true},
                  {"DeadKeyFile", "", true},      {"xsync", "0", true},
                  {"Monitor", "", false},         {"_ClipToMonitors", "1", false}};
  for (const auto& d : declared) {
    plat::ConfigParameter* p = group.get(d.name, false);
    ASSERT_NE(p, nullptr) << d.name;
    EXPECT_STREQ(p->getValueStr().c_str(), d.value) << d.name;
    EXPECT_EQ(p->isAdvanced(), d.advanced) << d.name;
  }
  int count = 0;
  for (plat::ConfigParameter* p = group.getFirst(); p; p = p->getNext()) count++;
  // The total catches a parameter added to or lost from the document that the table above does not
  // name.
  EXPECT_EQ(count, 19);
  // The server's own settings of these names stay the only ones.
  for (const char* name : {"Log", "Locale", "EnableClipboard", "SendPrimary", "poll", "LogDir"})
    EXPECT_EQ(group.get(name, false), nullptr) << name;
  // Values outside a parameter's range are refused: method 3 and an interval of 0.
  EXPECT_FALSE(group.getIntParam("CaptureMethod")->setParam("3", 10));
  EXPECT_FALSE(group.getIntParam("PollInterval")->setParam("0", 10));
}

TEST_F(AgentParamsTest, OldNamesSetTheCaptureMethod) {
  const struct {
    const char* name;
    const char* value;
    bool taken;
    int method;
  } cases[] = {
      {"UseDamage", "1", true, 0},    {"UseDamage", "0", true, 1},   {"UpdateMethod", "0", true, 1},
      {"updatemethod", "2", true, 0}, {"UseDamage", "10", false, 2}, {"UseDamage", "", false, 2},
  };
  for (const auto& c : cases) {
    // Starting from 2, which no alias produces, shows whether the alias wrote: 0 or 1 means it
    // did, 2 means the value was refused and nothing changed.
    group.getIntParam("CaptureMethod")->setParam("2", 10);
    // Set through "Global", to show that the lookup reaches the child group and its aliases,
    // ignoring case.
    EXPECT_EQ(plat::Configuration::global().set(c.name, c.value, 10), c.taken)
        << c.name << "=" << c.value;
    EXPECT_EQ(group.getIntParam("CaptureMethod")->getValue(), c.method) << c.name << "=" << c.value;
  }
}

}  // namespace
}  // namespace smisc
