// The encryption settings: the security-type lists for protocols 3.x and
// 4.1 and the `Encryption` level (or cipher-suite list) for every protocol.
#pragma once

#include "kqcore/base/plat/String.h"

namespace plat {
class Configuration;
class StringParameter;
}  // namespace plat

namespace svr {

enum EncryptionMode : int {
  kEncAlwaysMaximum = 0,
  kEncAlwaysOn = 1,
  kEncPreferOn = 2,
  kEncPreferOff = 3,
  kEncAlwaysOff = 4,
  // Null or any other text: a cipher-suite list.
  kEncCustom = 5,
};

plat::StringParameter& securityTypesParam();
plat::StringParameter& reverseSecurityTypesParam();
plat::StringParameter& encryptionParam();

EncryptionMode encryptionModeFromString(const char* text);
// kEncCustom unless the configuration's SecurityTypes is "<auto>".
EncryptionMode encryptionModeOfConfiguration(const plat::Configuration& config);
bool securityTypesAreAuto(const plat::Configuration& config);
bool isAutoSecurityTypes(const char* text);

// Localised; empty for modes without one.
plat::String encryptionModeName(int mode);
plat::String encryptionModeDisplayName(int mode);
// The setting's own word for modes 0 to 4, else a copy of `def`.
plat::String encryptionModeText(int mode, const char* def);

// The cipher-suite id of a name (ignoring case), 0 when there is none.
int cipherSuiteFromName(const char* name);

// Setting checks: throw plat::Exception naming the setting and the first
// entry that names no known security type, mode or cipher suite.
void checkSecurityTypesSetting(const char* setting, const char* text);
void checkEncryptionSetting(const char* setting, const char* text);

}  // namespace svr
