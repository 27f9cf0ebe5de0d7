/*
 * Registers three parameters of its own and checks through them how settings are written as
 * "name=value" lines, how one setting is answered in binary form, and how a batch of new values is
 * validated. The parameters are globals shared by the tests, which rely on them still holding
 * their initial values, so no test here may leave one changed.
 */
#include "libs/smisc/SModuleCtrlCommsMisc.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/smisc/SModuleConfig.h"

namespace smisc {
namespace {

// The bounds 0 and 100 decide the cases below: 50 is accepted, 101 is refused.
plat::IntParameter testPort("CtrlTestPort", "test", 7, false, nullptr, 0, 100);
plat::StringParameter testSecret("CtrlTestSecret", "test", "hunter2", false, nullptr, "secret");
// The leading underscore keeps it out of the list of all settings, while asking for it by name
// still answers.
plat::IntParameter testHidden("_CtrlTestHidden", "test", 3);

std::string configLines(const char* name) {
  rdr::MemOutStream out;
  SModuleCtrlCommsMisc::writeConfigLines(name, out);
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

TEST(SModuleCtrlCommsMiscTest, ConfigLinesUseTheDeclaredNameAndHideWhatMustNotShow) {
  EXPECT_EQ(configLines("ctrltestport"), "CtrlTestPort=7\n");
  EXPECT_EQ(configLines("_CtrlTestHidden"), "_CtrlTestHidden=3\n");
  EXPECT_EQ(configLines("CtrlTestSecret"), "CtrlTestSecret=***\n");
  EXPECT_EQ(configLines("NoSuchParameter"), "");
  // An empty name lists every visible parameter, including ones registered elsewhere in the
  // program, so the checks search the text instead of comparing it whole.
  std::string all = configLines("");
  EXPECT_NE(all.find("CtrlTestPort=7\n"), std::string::npos) << all;
  EXPECT_NE(all.find("CtrlTestSecret=***\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("_CtrlTestHidden"), std::string::npos) << all;
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
}

TEST(SModuleCtrlCommsMiscTest, GetParamAnswersASecretMasked) {
  rdr::MemOutStream out;
  SModuleConfig::writeParamResult("CtrlTestSecret", out);
  std::string got(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
  // The length is given because the text holds zero bytes: one byte 1, four bytes for the length
  // 3, and "***" make 8.
  EXPECT_EQ(got, std::string("\x01\0\0\0\x03***", 8));
}

TEST(SModuleCtrlCommsMiscTest, CheckSettingsRefusesBeforeAnythingChanges) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> lines;
    const char* error;
  } cases[] = {
      {{{"CtrlTestPort", "50"}}, nullptr},
      {{{"ctrltestport", "101"}}, "Invalid value for parameter 'CtrlTestPort'"},
      {{{"CtrlTestPort", "12"}, {"Missing", "1"}}, "The parameter 'Missing' does not exist"},
      {{{"CtrlTestPort", "x"}, {"CtrlTestSecret", "new"}},
       "Invalid value for parameter 'CtrlTestPort'"},
  };
  for (const Case& c : cases) {
    plat::ParamValueMap settings;
    for (const auto& [name, value] : c.lines) settings[plat::String(name)] = plat::String(value);
    plat::String error = SModuleCtrlCommsMisc::checkSettings(settings);
    if (c.error)
      EXPECT_STREQ(error.c_str(), c.error);
    else
      EXPECT_TRUE(error.isNull()) << error.c_str();
    // Holds in the third case too, where 12 alone would be valid for the port: one bad entry
    // refuses the whole batch.
    EXPECT_EQ(int(testPort), 7);
    EXPECT_STREQ(testSecret.c_str(), "hunter2");
  }
}

}  // namespace
}  // namespace smisc
