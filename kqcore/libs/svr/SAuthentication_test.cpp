/*
 * Checks the authentication and encryption settings from their text to flows, presets and display
 * names. Most cases are tables whose rows pair an input with its expected result. The back-end
 * registry and the parameters belong to the whole process, so tests install back-ends through
 * ScopedBackends and unset the parameters they changed. The last test assigns settings by name
 * through the global configuration, where unknown names have to be refused.
 */
#include "kqcore/libs/svr/SAuthentication.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/os/TestLocale.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "kqcore/libs/svr/SecurityTestSupport_test.h"

namespace svr {
namespace {

using test::ScopedBackends;

// Gives the message of a strict parse, or an empty text when it succeeds, so a table row can hold
// either outcome.
std::string strictError(const char* text) {
  try {
    parseAuthentication(text, true);
  } catch (plat::Exception& e) {
    return e.str();
  }
  return "";
}

TEST(SAuthenticationTest, ParsesFlowsAndWritesThemBack) {
  ScopedBackends b({{"SystemAuth", 1}, {"TvqAuth", 1}, {"Radius", 2}});
  // SecurID is deliberately left out, so a preset name that is known but unavailable can be seen
  // failing.
  const struct {
    const char* text;
    const char* lenient;  // written back after the lenient parse
    const char* strictError;
  } cases[] = {
      {"SystemAuth,None", "SystemAuth,None", ""},
      {"none,NONE", "None,None", ""},
      {"systemauth", "", "Unknown auth method \"systemauth\""},
      {"SystemAuth, TvqAuth", "SystemAuth", "Unknown auth method \" TvqAuth\""},
      {",,SystemAuth,,", "SystemAuth", ""},
      {"", "", ""},
      {"SystemAuth+Radius,TvqAuth", "SystemAuth+Radius,TvqAuth", ""},
      {"SystemAuth++Radius", "", "Unknown auth method \"\""},
      {"TvqAuth,TvqAuth", "TvqAuth,TvqAuth", ""},
      {"SystemAuth+SecurID,TvqAuth", "TvqAuth", "Unknown auth method \"SecurID\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(authFlowsToString(parseAuthentication(c.text, false)).c_str(), c.lenient);
    EXPECT_EQ(strictError(c.text), c.strictError);
  }
  // Looks at the flows themselves: two steps with their method numbers in the order written, then
  // an empty flow for "None".
  kqauth::SAuthFlows f = parseAuthentication("SystemAuth+Radius,None", false);
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(f[0].size(), 2u);
  EXPECT_EQ(f[0][0].method, 1u);
  EXPECT_EQ(f[0][1].method, 2u);
  EXPECT_STREQ(f[0][1].backend.c_str(), "Radius");
  EXPECT_TRUE(f[1].empty());
  // A null text parses like an empty one, even in strict mode.
  EXPECT_TRUE(parseAuthentication(nullptr, true).empty());
}

// Radius is not registered, so the two-step flow disappears. The single "SystemAuth" in the result
// is the second item, not a remnant of the first.
TEST(SAuthenticationTest, RadiusDisabledDropsOnlyItsFlow) {
  ScopedBackends b({{"SystemAuth", 1}});
  EXPECT_STREQ(
      authFlowsToString(parseAuthentication("SystemAuth+Radius,SystemAuth", false)).c_str(),
      "SystemAuth");
}

TEST(SAuthenticationTest, LegacyFlowsAndPredicates) {
  // Every back-end the helper knows is available, so a name missing from the legacy column was
  // left out for its method or its "+", apart from "Unknown".
  ScopedBackends b(ScopedBackends::all());
  const struct {
    const char* text;
    const char* legacy;  // joined with ","
    bool allowsNone;
  } cases[] = {
      {"SystemAuth,None", "SystemAuth,None", true},
      {"SystemAuth+Radius", "", false},
      {"InteractiveSystemAuth,Certificate", "", false},
      {"none,SingleSignOn,TvqAuth", "none,SingleSignOn,TvqAuth", true},
      {"Unknown,,SystemAuth", "SystemAuth", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string joined;
    for (const plat::String& s : legacyAuthFlows(c.text))
      joined += (joined.empty() ? "" : ",") + std::string(s.c_str());
    EXPECT_EQ(joined, c.legacy);
    EXPECT_EQ(authFlowsAllowNone(c.text), c.allowsNone);
  }
  EXPECT_TRUE(authSettingUsesBackend("Radius", "SystemAuth+Radius", nullptr));
  EXPECT_FALSE(authSettingUsesBackend("TvqAuth", "SystemAuth", nullptr));
  // The forward text does not use TvqAuth; the match comes from the reverse text.
  EXPECT_TRUE(authSettingUsesBackend("TvqAuth", "SystemAuth", "TvqAuth"));
  // With the name in the wrong case the step is dropped during parsing, so the back-end is not
  // found.
  EXPECT_FALSE(authSettingUsesBackend("TvqAuth", "tvqauth", nullptr));
}

TEST(SAuthenticationTest, RegistryCallsListenersOnEveryChange) {
  // Listeners stay for the process: this one only counts while the test runs.
  static int calls = 0;
  // Both flags are static because the listener stays registered after this function returns;
  // locals would be gone when it is next called.
  static bool active = true;
  addAuthMethodAvailabilityListener([] {
    if (active) calls++;
  });
  // Requires that earlier tests have taken their back-ends out of the registry again.
  EXPECT_EQ(authBackendMethod("Radius"), 0u);
  setAuthMethodAvailability("Radius", 2, true);
  // Repeats the same registration: nothing changes, yet the listener is called a second time.
  setAuthMethodAvailability("Radius", 2, true);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(authBackendMethod("Radius"), 2u);
  EXPECT_EQ(authBackendMethod("radius"), 0u);
  // A null name is looked up without failing and counts as not available.
  EXPECT_EQ(authBackendMethod(nullptr), 0u);
  setAuthMethodAvailability("Radius", 0, false);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(authBackendMethod("Radius"), 0u);
  // Stops the counting, as the listener itself cannot be removed and later tests change the
  // registry too.
  active = false;
}

TEST(SAuthenticationTest, PresetChoices) {
  os::useEnglishTexts();
  const struct {
    const char* text;
    int choice;
  } cases[] = {
      {"None", 0},
      {"tvqauth", 1},
      {"singlesignon,systemauth", 3},
      {"SystemAuth,SingleSignOn", 9},
      {"Radius+SystemAuth", 9},
      {"SystemAuth+Duo", 7},
      {nullptr, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(authMethodFromString(c.text), c.choice);
  }
  EXPECT_STREQ(authMethodSetting(3, "x").c_str(), "SingleSignOn,SystemAuth");
  // Custom has no preset text, so the caller's default comes back.
  EXPECT_STREQ(authMethodSetting(9, "mine").c_str(), "mine");
  EXPECT_STREQ(authMethodName(2).c_str(), "UNIX password");
  EXPECT_STREQ(authMethodName(4).c_str(), "Interactive UNIX authentication");
  // Put together from the name of choice 2 and the text for the second factor.
  EXPECT_STREQ(authMethodName(6).c_str(), "UNIX password + RADIUS authentication");
  EXPECT_STREQ(authMethodName(9).c_str(), "Custom");
  EXPECT_STREQ(authMethodName(10).c_str(), "");
  EXPECT_STREQ(authMethodDescription(2).c_str(),
               "When prompted, connecting users should enter their UNIX user name and password.");
  EXPECT_STREQ(authMethodDescription(9).c_str(), "");
}

TEST(SEncryptionTest, ModesAndNames) {
  os::useEnglishTexts();
  // Mode 5 is the answer for whatever is not one of the five mode names, null included. "Always
  // off" with a space is not the setting's spelling, and a cipher suite name is not a mode.
  const struct {
    const char* text;
    int mode;
  } cases[] = {{"AlwaysMaximum", 0}, {"alwayson", 1},   {"PREFERON", 2}, {"PreferOff", 3},
               {"alwaysoff", 4},     {"Always off", 5}, {"RA4_128", 5},  {nullptr, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(encryptionModeFromString(c.text), c.mode);
  }
  EXPECT_STREQ(encryptionModeName(1).c_str(), "Always on");
  EXPECT_STREQ(encryptionModeName(5).c_str(), "");
  EXPECT_STREQ(encryptionModeDisplayName(0).c_str(), "Always maximum (256-bit AES)");
  // The display name is narrower than the plain name: mode 3 shows as "Custom" here, and mode 5
  // has no text at all.
  EXPECT_STREQ(encryptionModeDisplayName(3).c_str(), "Custom");
  EXPECT_STREQ(encryptionModeDisplayName(5).c_str(), "");
  EXPECT_STREQ(encryptionModeText(4, "d").c_str(), "AlwaysOff");
  EXPECT_STREQ(encryptionModeText(5, "d").c_str(), "d");
}

// Starts with SecurityTypes at its automatic value, where the other two settings decide the mode
// and the choice.
TEST(SEncryptionTest, ModeAndChoiceOfConfigurationFollowSecurityTypes) {
  plat::Configuration& g = plat::Configuration::global();
  ScopedBackends b({{"SystemAuth", 1}});
  authenticationParam().setParam("SystemAuth", 10);
  encryptionParam().setParam("PreferOff", 10);
  EXPECT_TRUE(securityTypesAreAuto(g));
  EXPECT_EQ(encryptionModeOfConfiguration(g), kEncPreferOff);
  EXPECT_EQ(authMethodOfConfiguration(g), kAuthChoiceSystemAuth);
  EXPECT_TRUE(authSettingUsesPasswordMethod(g));
  // Only SecurityTypes changes here. Encryption and Authentication keep their values, yet both
  // results turn to custom.
  securityTypesParam().setParam("None", 10);
  EXPECT_EQ(encryptionModeOfConfiguration(g), kEncCustom);
  EXPECT_EQ(authMethodOfConfiguration(g), kAuthChoiceCustom);
  // The parameters are shared by the process, so they are unset at the level used above before
  // another test reads them.
  for (plat::StringParameter* p :
       {&authenticationParam(), &encryptionParam(), &securityTypesParam()})
    p->unsetParam(10, true);
}

// A setting that names something unknown is refused where it is set, with
// the setting's name, and the value in force stays.
TEST(SecuritySettingsTest, UnknownNamesAreRefusedWithTheSettingName) {
  // Accepted rows have an empty error. "SystemAuth+Radius" passes with no back-end registered,
  // because the check asks whether a name is known, not whether it is available.
  const struct {
    plat::StringParameter& param;
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {securityTypesParam(), "None,RA2:256", ""},
      {securityTypesParam(), "<AUTO>", ""},
      {securityTypesParam(), "", ""},
      {securityTypesParam(), "None,Nonee", "SecurityTypes: unknown security type \"Nonee\""},
      {securityTypesParam(), "RA2:512", "SecurityTypes: unknown security type \"RA2:512\""},
      {reverseSecurityTypesParam(), "Bogus",
       "ReverseSecurityTypes: unknown security type \"Bogus\""},
      {encryptionParam(), "preferoff", ""},
      {encryptionParam(), "RA4_128,signonly", ""},
      {encryptionParam(), "AlwaysOnn",
       "Encryption: unknown encryption level or cipher suite \"AlwaysOnn\""},
      {authenticationParam(), "SystemAuth+Radius,none", ""},
      {authenticationParam(), "SystemAuth+SecurID", ""},
      {authenticationParam(), "SystemAuth,Sytemauth",
       "Authentication: unknown auth method \"Sytemauth\""},
      {authenticationParam(), "SystemAuth, TvqAuth",
       "Authentication: unknown auth method \" TvqAuth\""},
      {reverseAuthenticationParam(), "Nobody",
       "ReverseAuthentication: unknown auth method \"Nobody\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.param.getName()) + "=" + c.text);
    // Taken before the attempt, so a refused text can be shown to have left the old value in
    // force.
    plat::String before = c.param.getValueStr();
    std::string error;
    try {
      // Goes through the configuration by name, so the check attached to the parameter runs as it
      // does for a real assignment.
      EXPECT_TRUE(plat::Configuration::global().set(c.param.getName(), c.text, 10));
    } catch (plat::Exception& e) {
      error = e.str();
    }
    EXPECT_EQ(error, c.error);
    if (!error.empty()) {
      EXPECT_STREQ(c.param.getValueStr().c_str(), before.c_str());
    }
    // Unset after each row, so an accepted value does not become the starting point of the next
    // one.
    c.param.unsetParam(10, true);
  }
}

}  // namespace
}  // namespace svr
