/*
 * Defines the security type and encryption parameters and turns their text into an EncryptionMode.
 * Each parameter is created on first use with a check function that throws on an item it cannot
 * recognise. A configuration's mode depends on both settings: Encryption is consulted only while
 * SecurityTypes is "<auto>", and otherwise the mode is kEncCustom. The remaining functions turn a
 * mode number back into its setting word or a translated text.
 */
#include "kqcore/libs/svr/SEncryption.h"

#include <strings.h>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rfb/CipherSuites.h"
#include "kqcore/libs/rfb/SecTypes.h"
#include "kqcore/libs/svr/CheckedStringParameter.h"
#include "kqcore/libs/svr/SvrMessages.h"

namespace svr {

namespace {

// Initialisers in one file run from top to bottom, so this comes before `registered` below
// requests the parameters, whose descriptions are message keys.
[[maybe_unused]] int translations = registerTranslations();

constexpr const char* kAuto = "<auto>";

// The position is the EncryptionMode value, so the order here, in kModeKeys and in the enum must
// agree.
const char* const kModeWords[] = {"AlwaysMaximum", "AlwaysOn", "PreferOn", "PreferOff",
                                  "AlwaysOff"};
const char* const kModeKeys[] = {"svr_sencryption_always_maximum", "svr_sencryption_always_on",
                                 "svr_sencryption_prefer_on", "svr_sencryption_prefer_off",
                                 "svr_sencryption_always_off"};

// Registered when the library is linked in, so the command line finds them.
[[maybe_unused]] const bool registered =
    (securityTypesParam(), reverseSecurityTypesParam(), encryptionParam(), true);

}  // namespace

bool isAutoSecurityTypes(const char* text) {
  return text && strcasecmp(text, kAuto) == 0;
}

void checkSecurityTypesSetting(const char* setting, const char* text) {
  if (isAutoSecurityTypes(text)) return;
  for (const std::string& item : splitSettingText(text, ',')) {
    // Empty items are skipped, so a stray comma or an empty list passes.
    if (item.empty()) continue;
    std::vector<int> types;
    rfb::parseSecTypeList(item.c_str(), types);
    if (types.empty())
      throw plat::Exception(0, "%s: unknown security type \"%s\"", setting, item.c_str());
  }
}

void checkEncryptionSetting(const char* setting, const char* text) {
  // A mode word stands alone: "AlwaysOn" is accepted here, but in a comma list it would be looked
  // up as a cipher suite.
  if (encryptionModeFromString(text) != kEncCustom) return;
  for (const std::string& item : splitSettingText(text, ',')) {
    if (item.empty() || cipherSuiteFromName(item.c_str())) continue;
    throw plat::Exception(0, "%s: unknown encryption level or cipher suite \"%s\"", setting,
                          item.c_str());
  }
}

plat::StringParameter& securityTypesParam() {
  static auto* p = new CheckedStringParameter("SecurityTypes",
                                              plat::LocDesc("svr_param_ssecurityfactory_sectypes"),
                                              kAuto, true, checkSecurityTypesSetting);
  return *p;
}

plat::StringParameter& reverseSecurityTypesParam() {
  static auto* p = new CheckedStringParameter(
      "ReverseSecurityTypes", plat::LocDesc("svr_param_ssecurityfactory_revsectypes"), kAuto, true,
      checkSecurityTypesSetting);
  return *p;
}

plat::StringParameter& encryptionParam() {
  static auto* p =
      new CheckedStringParameter("Encryption", plat::LocDesc("svr_param_ssecurityfactory_enc"),
                                 "AlwaysOn", false, checkEncryptionSetting);
  return *p;
}

EncryptionMode encryptionModeFromString(const char* text) {
  if (!text) return kEncCustom;
  // Case is ignored: "preferon" matches index 2 and gives EncryptionMode(2). Text outside the
  // table is not an error here; it gives kEncCustom, which checkEncryptionSetting then examines as
  // a list.
  for (int i = 0; i < 5; i++)
    if (strcasecmp(text, kModeWords[i]) == 0) return EncryptionMode(i);
  return kEncCustom;
}

bool securityTypesAreAuto(const plat::Configuration& config) {
  return isAutoSecurityTypes(config.getParam("SecurityTypes")->getValueStr());
}

EncryptionMode encryptionModeOfConfiguration(const plat::Configuration& config) {
  if (!securityTypesAreAuto(config)) return kEncCustom;
  return encryptionModeFromString(config.getParam("Encryption")->getValueStr());
}

plat::String encryptionModeName(int mode) {
  if (mode < 0 || mode > 4) return plat::String("");
  return plat::String(svrMessageText(kModeKeys[mode]));
}

plat::String encryptionModeDisplayName(int mode) {
  switch (mode) {
    case kEncAlwaysMaximum:
      return plat::String(svrMessageText("svr_sencryption_always_maximum_display"));
    case kEncAlwaysOn:
      return plat::String(svrMessageText("svr_sencryption_always_on_display"));
    // These three modes share one display text, so it cannot be turned back into a mode.
    case kEncPreferOn:
    case kEncPreferOff:
    case kEncAlwaysOff:
      return plat::String(svrMessageText("svr_sencryption_custom_display"));
    default:
      return plat::String("");
  }
}

plat::String encryptionModeText(int mode, const char* def) {
  // Gives the untranslated word, which encryptionModeFromString maps back to the same mode; other
  // numbers yield `def`.
  if (mode >= 0 && mode <= 4) return plat::String(kModeWords[mode]);
  return plat::String(def);
}

int cipherSuiteFromName(const char* name) {
  // Zero has to mean "no such suite", since checkEncryptionSetting rejects an item on it.
  return int(rfb::cipherSuiteFromName(name));
}

}  // namespace svr
