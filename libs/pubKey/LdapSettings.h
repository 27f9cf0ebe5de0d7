// The settings of the LDAP certificate store that the public-key feature
// looks at before any directory code runs.
#pragma once

namespace plat {
class StringParameter;
}

namespace pubKey {

// `LdapCertificateUserStore`: "ldap[s]://[credentials@][host]/[base]"; empty
// (the default) for no store. Its value may hold a bind password, so it is
// a secret: logs, help and the configuration reply show it masked.
plat::StringParameter& ldapCertificateUserStoreParam();

// Whether the LDAP library's path resolves and may be trusted, without
// loading it (LdapApi.cpp).
bool findLdapLibrary();

}  // namespace pubKey
