/*
 * Checks mode names, the English label and a table of display names with the expected host,
 * display and screen for each.
 */
#include "libs/score/ServerMode.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/os/TestLocale.h"
#include "kqcore/base/plat/Exception.h"

namespace score {
namespace {

TEST(ServerModeTest, NamesIgnoreCaseAndOthersAreRefused) {
  EXPECT_EQ(parseMode("user"), kModeUser);
  EXPECT_EQ(parseMode("SERVICE"), kModeService);
  EXPECT_EQ(parseMode("Virtual"), kModeVirtual);
  EXPECT_TRUE(isModeName("vIrTuAl"));
  EXPECT_FALSE(isModeName("-service"));
  EXPECT_FALSE(isModeName(nullptr));
  EXPECT_THROW(parseMode("users"), plat::Exception);
  EXPECT_STREQ(modeName(kModeVirtual), "virtual");
  // Must come before modeLabel, whose result depends on the language in use.
  os::useEnglishTexts();
  EXPECT_STREQ(modeLabel(kModeService), "Service Mode");
}

TEST(ParseDisplayNameTest, Table) {
  struct Case {
    const char* text;
    int def;
    const char* host;
    int display, screen;
  };
  // Display and screen fall back separately: ":3x.1" with default 9 gives display 9 but still
  // screen 1, and ":3.x" keeps display 3 with screen 0. Blanks before a number are accepted, as in
  // ": 3. 2".
  const Case cases[] = {
      {"host:2.1", 0, "host", 2, 1},  {":a", 5, "", 5, 0},           {":3", 0, "", 3, 0},
      {"host::4.2", 0, "host", 4, 2}, {nullptr, 7, "", 7, 0},        {"host", 1, "host", 1, 0},
      {": 3. 2", 0, "", 3, 2},        {":-2", 0, "", -2, 0},         {":3.x", 0, "", 3, 0},
      {":3x.1", 9, "", 9, 1},         {":99999999999", 4, "", 4, 0}, {"a:1:2", 0, "a", 0, 0},
  };
  for (const Case& c : cases) {
    XDisplayName d = parseDisplayName(c.text, c.def);
    std::string label = c.text ? c.text : "(null)";
    EXPECT_STREQ(d.host.c_str(), c.host) << label;
    EXPECT_EQ(d.display, c.display) << label;
    EXPECT_EQ(d.screen, c.screen) << label;
  }
}

}  // namespace
}  // namespace score
