// LDAP locations ("ldap[s]://[credentials@][host[:port]]/[base DN]
// [?attributes[?scope[?filter]]]", a subset of RFC 4516) and the client
// principal name with which the server binds to LDAP by Kerberos.
#pragma once

#include <vector>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/plat/String.h"

namespace plat {
class StringParameter;
}

namespace pubKey {

enum LdapScope : int { kScopeNone = -1, kScopeBase = 0, kScopeOne = 1, kScopeSub = 2 };

// "base", "one", "sub"; "" for other values.
const char* ldapScopeName(int scope);

class LdapUri : public io::EndpointUri {
 public:
  // Throws plat::Exception of type "EndpointInvalid" for a scheme other than
  // "ldap" and "ldaps" or an unknown scope, or the endpoint parser's errors.
  explicit LdapUri(const char* text);

  // Null and -1 when the URI names no host (a default server is meant); an
  // IPv6 address without its brackets.
  plat::String hostName;
  int port = -1;
  // Percent-decoded; null without a path.
  plat::String baseDn;
  // Attribute names without their options.
  std::vector<plat::String> attributes;
  int scope = kScopeNone;
  // Percent-decoded; null when not given.
  plat::String filter;
};

// `KerberosUserPrincipalName`: "$MACHINENAME$$" for a server run as root,
// else "$USER".
plat::StringParameter& kerberosUserPrincipalNameParam();

// The setting with HOSTNAME, MACHINENAME (the host name in upper case up to
// its first ".") and USER (the effective user's account) expanded, then the
// environment; an unknown name throws "unknown environment variable: %s".
plat::String expandKerberosUserPrincipalName();

}  // namespace pubKey
