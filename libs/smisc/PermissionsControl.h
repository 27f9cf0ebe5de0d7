// Turns the `Permissions` setting into the effective principal text that
// system authentication reads: taken whole while the control is enabled,
// else only the entries that grant one of the standard groups.
#pragma once

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/sysauth/SecurityPrincipal.h"

namespace plat {
class StringParameter;
}

namespace smisc {

plat::StringParameter& permissionsParam();

// The principal text in force (system authentication's); empty until first
// computed.
const plat::String& effectivePermissionsText();
void setEffectivePermissionsText(plat::String text);

// Replaces the list's contents, skipping entries whose permission string
// is bad.
void parsePrincipalsLenient(sysauth::SecurityPrincipalList& list, const char* text);
// Removes every entry whose permissions are not exactly "f", "d" or "v".
void keepStandardOnly(sysauth::SecurityPrincipalList& list);

class PermissionsControl : private plat::ParameterChangedCallback {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void permissionsChanged() = 0;
  };

  PermissionsControl();
  ~PermissionsControl() override;
  PermissionsControl(const PermissionsControl&) = delete;
  PermissionsControl& operator=(const PermissionsControl&) = delete;

  void setCallback(Callback* cb) noexcept { callback_ = cb; }
  void setEnabled(bool enabled);
  plat::String effectivePermissions() const;

 private:
  void parameterChanged(plat::ConfigParameter*, int) override;

  bool enabled_ = false;
  Callback* callback_ = nullptr;
};

}  // namespace smisc
