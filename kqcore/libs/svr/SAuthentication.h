// The authentication settings: the `Authentication` text and its flows, the
// registry of the back-ends that enabled features make available, and the
// preset choices a settings front-end offers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/kqauth/SAuthFlows.h"

namespace plat {
class Configuration;
class StringParameter;
}  // namespace plat

namespace svr {

plat::StringParameter& authenticationParam();
plat::StringParameter& reverseAuthenticationParam();

// Strict: throws plat::Exception "Unknown auth method \"%s\"" for a step
// that names no available back-end; otherwise that step's flow is dropped.
kqauth::SAuthFlows parseAuthentication(const char* text, bool strict);
plat::String authFlowsToString(const kqauth::SAuthFlows& flows);
// The single-step flows that RFB security types can carry: "None" and the
// back-ends of user name and password or single sign-on.
std::vector<plat::String> legacyAuthFlows(const char* text);

bool authFlowsAllowNone(const char* text);
bool authSettingUsesBackend(const char* backend, const char* text, const char* reverseText);
bool authSettingUsesPasswordMethod(const plat::Configuration& config);
const char* systemAuthPlatformName();

// The availability registry. Every change calls the listeners in order,
// also when nothing changed.
void setAuthMethodAvailability(const char* backend, uint32_t method, bool available);
void addAuthMethodAvailabilityListener(std::function<void()> listener);
// 0 when the back-end is not available.
uint32_t authBackendMethod(const char* backend);

// Setting check: throws plat::Exception naming the setting and the first
// back-end name that no feature of this program can ever make available.
void checkAuthenticationSetting(const char* setting, const char* text);

enum AuthenticationChoice : int {
  kAuthChoiceNone = 0,
  kAuthChoiceTvqAuth = 1,
  kAuthChoiceSystemAuth = 2,
  kAuthChoiceSingleSignOn = 3,
  kAuthChoiceInteractiveSystemAuth = 4,
  kAuthChoiceCertificate = 5,
  kAuthChoiceSystemRadius = 6,
  kAuthChoiceSystemDuo = 7,
  kAuthChoiceSystemSecurId = 8,
  kAuthChoiceCustom = 9,
};

// The preset's setting text, or a copy of `def` for other choices.
plat::String authMethodSetting(int choice, const char* def);
AuthenticationChoice authMethodFromString(const char* text);
// kAuthChoiceCustom unless SecurityTypes is "<auto>".
AuthenticationChoice authMethodOfConfiguration(const plat::Configuration& config);
plat::String authMethodName(int choice);
plat::String authMethodDescription(int choice);

}  // namespace svr
