/*
 * Splits an LDAP location into host, port, base DN, attributes, scope and filter, and works out
 * the Kerberos principal name for the server's own bind. The inherited parser cuts the text into
 * scheme, host, path and query, and the constructor then refines those pieces. The principal name
 * starts as a setting with variables in it, which are expanded anew on each request.
 */
#include "libs/pubKey/LdapUri.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/PercentCoding.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/pubKey/PubKeyMessages.h"

namespace pubKey {

namespace {

[[maybe_unused]] const int ldapUriRegistered = (registerPubKeyMessages(), 0);
[[maybe_unused]] plat::StringParameter& ldapUriDeclared = kerberosUserPrincipalNameParam();

constexpr int kLdapPort = 389;
constexpr int kLdapsPort = 636;

// The format takes exactly one string. The exception type is what callers and tests tell these
// errors by.
[[noreturn]] void invalid(const char* format, const char* detail) {
  plat::Exception e(0, format, detail);
  e.setType("EndpointInvalid");
  throw e;
}

// The piece of `text` from `pos` up to the next "?" (pos moves past it).
std::string nextPart(const std::string& text, size_t& pos) {
  // A position one past the end means that the last piece has been taken, so further calls give
  // empty pieces. "cn?one" yields "cn" (pos 3), "one" (pos 7, size 6), then "".
  if (pos > text.size()) return std::string();
  size_t q = text.find('?', pos);
  std::string part = text.substr(pos, q == std::string::npos ? std::string::npos : q - pos);
  pos = q == std::string::npos ? text.size() + 1 : q + 1;
  return part;
}

}  // namespace

const char* ldapScopeName(int scope) {
  switch (scope) {
    case kScopeBase:
      return "base";
    case kScopeOne:
      return "one";
    case kScopeSub:
      return "sub";
    default:
      return "";
  }
}

LdapUri::LdapUri(const char* text) {
  parse(text);
  // A text such as "h/dc=x" has no scheme and counts as plain LDAP.
  if (scheme.isNull()) scheme = plat::String("ldap");
  bool ldaps = std::strcmp(scheme.c_str(), "ldaps") == 0;
  if (!ldaps && std::strcmp(scheme.c_str(), "ldap") != 0)
    invalid("Invalid LDAP URI: bad scheme '%s'", scheme.c_str());
  if (!host.empty()) {
    // The port here is only the default; one written in the URI wins, as in "dir.example:1389".
    io::parseEndpoint(host, hostName, &port, ldaps ? kLdapsPort : kLdapPort, 0);
    hostName = io::unbracketHost(hostName);
  }
  if (!path.empty()) baseDn = plat::percentDecode(path, false);
  if (query.isNull()) return;
  std::string q(query.c_str());
  size_t pos = 0;
  std::string attrs = nextPart(q, pos);
  // "userCertificate;binary,cn" gives "userCertificate" and "cn": the list is cut at commas first,
  // then each item at its first ";".
  for (size_t start = 0; !attrs.empty() && start <= attrs.size();) {
    size_t comma = attrs.find(',', start);
    std::string item =
        attrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    item = item.substr(0, item.find(';'));
    attributes.emplace_back(item.c_str());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string scopeText = nextPart(q, pos);
  if (!scopeText.empty()) {
    if (strcasecmp(scopeText.c_str(), "base") == 0)
      scope = kScopeBase;
    else if (strcasecmp(scopeText.c_str(), "one") == 0)
      scope = kScopeOne;
    else if (strcasecmp(scopeText.c_str(), "sub") == 0)
      scope = kScopeSub;
    else
      invalid("Invalid LDAP URI: bad scope '%s'", scopeText.c_str());
  }
  // Decoded only after the split, so an encoded "?" (%3F) inside the filter does not end it.
  // Pieces after the filter are ignored.
  std::string filterText = nextPart(q, pos);
  if (!filterText.empty()) filter = plat::percentDecode(filterText.c_str(), false);
}

plat::StringParameter& kerberosUserPrincipalNameParam() {
  // The default is chosen once, on the first call, from the effective user at that moment.
  static auto* p = new plat::StringParameter(
      "KerberosUserPrincipalName", plat::LocDesc("pubKey_param_kerberosuserprincipalname"),
      geteuid() == 0 ? "$MACHINENAME$$" : "$USER", true);
  return *p;
}

plat::String expandKerberosUserPrincipalName() {
  char host[257] = {};
  // The buffer is zeroed and one byte longer than the length passed, so the name stays terminated
  // even if it is cut short.
  if (gethostname(host, 256) != 0) host[0] = '\0';
  std::string machine(host);
  machine = machine.substr(0, machine.find('.'));
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : machine) c = char(std::toupper(static_cast<unsigned char>(c)));
  plat::StringMap vars;
  vars[plat::String("HOSTNAME")] = plat::String(host);
  vars[plat::String("MACHINENAME")] = plat::String(machine.c_str());
  vars[plat::String("USER")] = os::getUserName(false);
  plat::DString out;
  // "$$" stands for a literal "$", so on host "web1.example" the root default "$MACHINENAME$$"
  // becomes "WEB1$".
  plat::expandEnvVars(out, kerberosUserPrincipalNameParam().c_str(), &vars, true, true);
  return plat::String(out.c_str());
}

}  // namespace pubKey
