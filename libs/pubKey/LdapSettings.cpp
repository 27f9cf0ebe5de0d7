/*
 * Creates the LDAP store setting while static objects are initialised, so it is declared before
 * any other code asks for it.
 */
#include "libs/pubKey/LdapSettings.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "libs/pubKey/PubKeyMessages.h"

namespace pubKey {

namespace {
// Comes before the next object because a file's objects are initialised in order of definition:
// the texts are added before the setting that names one of them as its description.
[[maybe_unused]] const int ldapSettingsRegistered = (registerPubKeyMessages(), 0);
[[maybe_unused]] plat::StringParameter& ldapSettingsDeclared = ldapCertificateUserStoreParam();
}  // namespace

plat::StringParameter& ldapCertificateUserStoreParam() {
  static auto* p =
      new plat::StringParameter("LdapCertificateUserStore", plat::LocDesc("pubKey_param_ldaphost"),
                                "", true, nullptr, "secret");
  return *p;
}

}  // namespace pubKey
