/*
 * Translates between the text of the authentication settings, the flows built from it and the
 * presets shown to users. A text is a comma-separated list of alternatives, each made of steps
 * joined by "+", and "None" becomes a flow without steps. Parsing looks each step up in a
 * process-wide registry, so the same text can give different flows as back-ends come and go. The
 * check made when a setting is assigned uses a fixed list of names instead, so a setting may name
 * a back-end that is currently unavailable.
 */
#include "kqcore/libs/svr/SAuthentication.h"

#include <strings.h>

#include <cstring>
#include <map>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/svr/CheckedStringParameter.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "kqcore/libs/svr/SvrMessages.h"

namespace svr {

namespace {

[[maybe_unused]] int translations = registerTranslations();

// Every back-end name a feature of this program may make available;
// "SecurID" is a preset's second factor that no feature provides.
const char* const kKnownBackends[] = {"TvqAuth", "SystemAuth",  "InteractiveSystemAuth", "Radius",
                                      "Duo",     "Certificate", "SingleSignOn",          "SecurID"};

// An absent entry in methods means that the back-end is not available. Names are compared exactly,
// so "radius" does not find "Radius". Listeners stay for the life of the process.
struct Registry {
  std::map<plat::String, uint32_t, plat::StringLess> methods;
  std::vector<std::function<void()>> listeners;
};

Registry& registry() {
  // Built on first use and never freed, so static initialisers in other units can register early
  // and late callers at exit still find it.
  static Registry* r = new Registry;
  return *r;
}

// "None" is matched in any case, whereas back-end names have to be written exactly.
bool isNone(const std::string& item) {
  return strcasecmp(item.c_str(), "None") == 0;
}

// The row index is the AuthenticationChoice value, so the rows must keep the order of the enum.
// Custom has no row: its value 9 equals kChoiceCount.
const struct {
  const char* setting;
  const char* nameKey;
  const char* descKey;
} kChoices[] = {
    {"None", "svr_sauthentication_none", "svr_sauthentication_desc_none"},
    {"TvqAuth", "svr_sauthentication_tvq_password", "svr_sauthentication_desc_tvq_password"},
    {"SystemAuth", "svr_sauthentication_system_password",
     "svr_sauthentication_desc_system_password"},
    {"SingleSignOn,SystemAuth", "svr_sauthentication_single_sign_on",
     "svr_sauthentication_desc_single_sign_on"},
    {"InteractiveSystemAuth", "svr_sauthentication_interactivesystem",
     "svr_sauthentication_desc_interactivesystem"},
    {"Certificate", "svr_sauthentication_public_key", "svr_sauthentication_desc_public_key"},
    {"SystemAuth+Radius", "svr_sauthentication_radius", "svr_sauthentication_desc_system_radius"},
    {"SystemAuth+Duo", "svr_sauthentication_duo", "svr_sauthentication_desc_system_duo"},
    {"SystemAuth+SecurID", "svr_sauthentication_securid",
     "svr_sauthentication_desc_system_securid"},
};
constexpr int kChoiceCount = int(sizeof kChoices / sizeof kChoices[0]);

// The catalogue text with the platform word for "%1$S"; every key here is
// read in the raw form.
plat::String platformText(const char* key) {
  return plat::String(loc::formatWith(LOC_TRANSLATE_RAW(key), systemAuthPlatformName()).c_str());
}

// Calls both accessors during static initialisation, so the parameters exist before a lookup by
// name, which does not go through the accessors.
[[maybe_unused]] const bool registered =
    (authenticationParam(), reverseAuthenticationParam(), true);

}  // namespace

plat::StringParameter& authenticationParam() {
  static auto* p =
      new CheckedStringParameter("Authentication", plat::LocDesc("svr_param_ssecurityfactory_auth"),
                                 "", false, checkAuthenticationSetting);
  return *p;
}

plat::StringParameter& reverseAuthenticationParam() {
  static auto* p = new CheckedStringParameter(
      "ReverseAuthentication", "The authentication scheme(s) to offer for reverse connections.",
      "None", true, checkAuthenticationSetting);
  return *p;
}

// Spaces are not trimmed, so "SystemAuth, TvqAuth" fails on " TvqAuth". Empty list items are
// skipped, but an empty step as in "SystemAuth++Radius" is refused.
void checkAuthenticationSetting(const char* setting, const char* text) {
  for (const std::string& item : splitSettingText(text, ',')) {
    if (item.empty() || isNone(item)) continue;
    for (const std::string& step : splitSettingText(item.c_str(), '+')) {
      bool known = false;
      for (const char* b : kKnownBackends) known = known || step == b;
      if (!known) throw plat::Exception(0, "%s: unknown auth method \"%s\"", setting, step.c_str());
    }
  }
}

kqauth::SAuthFlows parseAuthentication(const char* text, bool strict) {
  kqauth::SAuthFlows flows;
  for (const std::string& item : splitSettingText(text, ',')) {
    if (item.empty()) continue;
    if (isNone(item)) {
      // An empty flow stands for access without authentication; authFlowsToString and
      // authFlowsAllowNone depend on this.
      flows.emplace_back();
      continue;
    }
    kqauth::AuthFlow flow;
    bool dropped = false;
    for (const std::string& step : splitSettingText(item.c_str(), '+')) {
      uint32_t method = authBackendMethod(step.c_str());
      if (!method) {
        if (strict) throw plat::Exception(0, "Unknown auth method \"%s\"", step.c_str());
        // The whole flow goes, not just the step. Without Radius, "SystemAuth+Radius" would
        // otherwise shrink to "SystemAuth" and ask for less than was configured.
        dropped = true;
        break;
      }
      flow.push_back({method, plat::String(step.c_str())});
    }
    // A flow without steps must not be added here, since it would be read as "None".
    if (!dropped && !flow.empty()) flows.push_back(std::move(flow));
  }
  return flows;
}

// Writes the canonical form: "none,,SystemAuth" parsed and written back gives "None,SystemAuth",
// provided SystemAuth is available.
plat::String authFlowsToString(const kqauth::SAuthFlows& flows) {
  plat::DString out;
  for (size_t i = 0; i < flows.size(); i++) {
    if (i) out.append(",");
    if (flows[i].empty()) out.append("None");
    for (size_t s = 0; s < flows[i].size(); s++) {
      if (s) out.append("+");
      out.append(flows[i][s].backend.c_str());
    }
  }
  return plat::String(out.c_str());
}

// Returns the items as they were typed, so "none" stays in lower case. Flows with "+" are left
// out, as are back-ends that are unavailable or use another method.
std::vector<plat::String> legacyAuthFlows(const char* text) {
  std::vector<plat::String> out;
  for (const std::string& item : splitSettingText(text, ',')) {
    if (item.empty() || item.find('+') != std::string::npos) continue;
    uint32_t method = authBackendMethod(item.c_str());
    if (isNone(item) || method == kqauth::kAuthUserPasswd || method == kqauth::kAuthSingleSignOn)
      out.emplace_back(item.c_str());
  }
  return out;
}

bool authFlowsAllowNone(const char* text) {
  for (const kqauth::AuthFlow& f : parseAuthentication(text, false))
    if (f.empty()) return true;
  return false;
}

bool authSettingUsesBackend(const char* backend, const char* text, const char* reverseText) {
  if (kqauth::authFlowsUseBackend(parseAuthentication(text, false), backend)) return true;
  // The recursive call passes null as its reverse text, so it looks at the second setting once and
  // stops.
  return reverseText && authSettingUsesBackend(backend, reverseText, nullptr);
}

bool authSettingUsesPasswordMethod(const plat::Configuration& config) {
  plat::String text = config.getParam("Authentication")->getValueStr();
  return kqauth::authFlowsUseMethod(parseAuthentication(text, false), kqauth::kAuthUserPasswd);
}

const char* systemAuthPlatformName() {
  return "UNIX";
}

// The method number is ignored when a back-end is withdrawn. Listeners run after the change, so a
// lookup from inside one sees the new state.
void setAuthMethodAvailability(const char* backend, uint32_t method, bool available) {
  Registry& r = registry();
  if (available)
    r.methods[plat::String(backend)] = method;
  else
    r.methods.erase(plat::String(backend));
  // A copy: a listener may add another.
  auto listeners = r.listeners;
  for (auto& l : listeners) l();
}

void addAuthMethodAvailabilityListener(std::function<void()> listener) {
  registry().listeners.push_back(std::move(listener));
}

// 0 doubles as the mark for an absent entry, so a back-end registered under method 0 would look
// unavailable.
uint32_t authBackendMethod(const char* backend) {
  const Registry& r = registry();
  auto it = r.methods.find(plat::String(backend));
  return it == r.methods.end() ? 0 : it->second;
}

plat::String authMethodSetting(int choice, const char* def) {
  if (choice >= 0 && choice < kChoiceCount) return plat::String(kChoices[choice].setting);
  return plat::String(def);
}

AuthenticationChoice authMethodFromString(const char* text) {
  if (!text) return kAuthChoiceCustom;
  // The text is compared as a whole, without regard to case. "SystemAuth,SingleSignOn" lists the
  // steps of a preset in another order and therefore counts as custom.
  for (int i = 0; i < kChoiceCount; i++)
    if (strcasecmp(text, kChoices[i].setting) == 0) return AuthenticationChoice(i);
  return kAuthChoiceCustom;
}

AuthenticationChoice authMethodOfConfiguration(const plat::Configuration& config) {
  // With an explicit SecurityTypes setting the Authentication text alone does not describe what is
  // offered, so no preset is reported.
  if (!securityTypesAreAuto(config)) return kAuthChoiceCustom;
  return authMethodFromString(config.getParam("Authentication")->getValueStr());
}

plat::String authMethodName(int choice) {
  // Has to come before the table is used, because custom has no row. After the range check below,
  // the index is at most 8.
  if (choice == kAuthChoiceCustom)
    return plat::String(svrMessageText("svr_sauthentication_custom"));
  if (choice < 0 || choice > kAuthChoiceCustom) return plat::String("");
  // Choices 6 to 8 add a second factor to the system password, and their key names only that
  // factor. Choice 6 becomes "UNIX password + RADIUS authentication" in English.
  if (choice >= kAuthChoiceSystemRadius) {
    plat::String first = authMethodName(kAuthChoiceSystemAuth);
    return plat::String::format("%s + %s", first.c_str(), svrMessageText(kChoices[choice].nameKey));
  }
  if (choice == kAuthChoiceSystemAuth || choice == kAuthChoiceInteractiveSystemAuth)
    return platformText(kChoices[choice].nameKey);
  return plat::String(svrMessageText(kChoices[choice].nameKey));
}

plat::String authMethodDescription(int choice) {
  // Custom is out of range here too and gets an empty description, although authMethodName has a
  // name for it.
  if (choice < 0 || choice >= kChoiceCount) return plat::String("");
  return platformText(kChoices[choice].descKey);
}

}  // namespace svr
