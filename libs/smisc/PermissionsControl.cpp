/*
 * Computes the effective principal text from the `Permissions` setting and tells a callback when
 * it may have changed. The class stores no result: the callback gets a bare signal, and
 * effectivePermissions() works the text out anew from the setting and the enabled flag at each
 * call.
 */
#include "libs/smisc/PermissionsControl.h"

#include <cstring>
#include "kqcore/base/plat/TypedParameters.h"

#include "kqcore/libs/svr/CheckedStringParameter.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

// Runs during static initialisation, ahead of the next line, so the translations are registered
// before the parameter is created.
[[maybe_unused]] int translations = registerTranslations();
[[maybe_unused]] plat::StringParameter& registered = permissionsParam();

}  // namespace

plat::StringParameter& permissionsParam() {
  // Never deleted, so the reference stays valid even during static destruction.
  static auto* p = new plat::StringParameter(
      "Permissions", plat::LocDesc("smisc_permissionscontrol_param_permissions"), "");
  return *p;
}

const plat::String& effectivePermissionsText() {
  return sysauth::principalText();
}

void setEffectivePermissionsText(plat::String text) {
  sysauth::setPrincipalText(text.c_str());
}

void parsePrincipalsLenient(sysauth::SecurityPrincipalList& list, const char* text) {
  list.principals.clear();
  for (const std::string& entry : svr::splitSettingText(text, ',')) {
    if (entry.empty()) continue;
    // A bad entry costs only itself; parsing goes on with the next one.
    try {
      list.insert(sysauth::SecurityPrincipal::parse(entry.c_str()));
    } catch (kqauth::Permissions::ParseException&) {
    }
  }
}

void keepStandardOnly(sysauth::SecurityPrincipalList& list) {
  // The whole permission text must match, so an entry with "d" plus anything else is removed, not
  // reduced to "d".
  std::erase_if(list.principals, [](const std::unique_ptr<sysauth::SecurityPrincipal>& p) {
    const char* t = p->permissions.toString();
    return std::strcmp(t, "f") != 0 && std::strcmp(t, "d") != 0 && std::strcmp(t, "v") != 0;
  });
}

PermissionsControl::PermissionsControl() {
  permissionsParam().addCallback(this);
}

PermissionsControl::~PermissionsControl() {
  permissionsParam().removeCallback(this);
}

void PermissionsControl::setEnabled(bool enabled) {
  // Stored before the callback, which may ask for the effective text at once.
  enabled_ = enabled;
  if (callback_) callback_->permissionsChanged();
}

void PermissionsControl::parameterChanged(plat::ConfigParameter*, int) {
  if (callback_) callback_->permissionsChanged();
}

plat::String PermissionsControl::effectivePermissions() const {
  if (enabled_) return plat::String(permissionsParam().c_str());
  sysauth::SecurityPrincipalList list;
  parsePrincipalsLenient(list, permissionsParam().c_str());
  keepStandardOnly(list);
  return list.toString();
}

}  // namespace smisc
