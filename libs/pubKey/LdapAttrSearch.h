// One LDAP search over an open connection for the values of one attribute:
// the raw bytes of every value of every returned entry, and each entry's DN.
// The attribute also matches under its ";binary" name, in any letter case.
// Referrals are never followed; search references are only logged.
// Synchronous: each wait for a message is bounded by the time-out.
#pragma once

#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace pubKey {

class LdapConnection;

class LdapAttrSearch {
 public:
  // `baseDn` and `filter` may be null (the library's default base, no
  // filter); `scope` 1 one level, 2 subtree, anything else the base object.
  // Throws LdapException ("ldap_search_ext()", "ldap_result" also on the
  // time-out, "ldap_parse_result()", "LDAP search failed").
  LdapAttrSearch(LdapConnection& connection, const char* baseDn, const char* attribute, int scope,
                 const char* filter, int timeoutSeconds);

  std::vector<plat::MBuf<unsigned char>> values;
  // One per entry, "<unknown>" when the library gives no DN.
  std::vector<plat::String> dns;
};

}  // namespace pubKey
