/*
 * Runs one LDAP search inside the constructor and leaves the findings in two public vectors. A
 * single request goes out, then a loop takes answers off the connection until the server's final
 * result ends it. Entries fill the vectors, references go to the log, and a failed search throws,
 * so a constructed object has seen the final result. MessageChain owns the messages; names, DNs
 * and value lists are freed by hand.
 */
#include "libs/pubKey/LdapAttrSearch.h"

#include <strings.h>
#include <sys/time.h>

#include "kqcore/base/plat/LogSrc.h"
#include "libs/pubKey/LdapConnection.h"
#include "libs/pubKey/LdapUri.h"

namespace pubKey {

namespace {

plat::LogSrc searchLog("LdapAttrSearch");

constexpr int kOptResultCode = 0x31;
constexpr int kMsgSearchEntry = 100;
constexpr int kMsgSearchResult = 101;
constexpr int kMsgSearchReference = 115;
// Takes a message of any operation on the handle, so no other request may be pending on the
// connection during a search.
constexpr int kMsgAny = -1;

// The DN and attribute calls signal failure just by returning null and leave the reason on the
// handle. Gives 0 when the option can't be read.
int resultCode(Ldap* handle) {
  int code = 0;
  LdapApi::instance().ldap_get_option(handle, kOptResultCode, &code);
  return code;
}

// Releases a result chain however the search ends.
struct MessageChain {
  ~MessageChain() { reset(); }
  void reset() {
    if (chain) LdapApi::instance().ldap_msgfree(chain);
    chain = nullptr;
  }
  LdapMessage* chain = nullptr;
};

}  // namespace

LdapAttrSearch::LdapAttrSearch(LdapConnection& connection, const char* baseDn,
                               const char* attribute, int scope, const char* filter,
                               int timeoutSeconds) {
  LdapApi& api = LdapApi::instance();
  Ldap* handle = connection.handle;
  // Other numbers become base here, so the log line and the request use the same scope.
  if (scope != kScopeOne && scope != kScopeSub) scope = kScopeBase;
  searchLog.debug("Beginning LDAP search: %s?%s?%s?%s", baseDn ? baseDn : "", attribute,
                  ldapScopeName(scope), filter ? filter : "");
  plat::String binaryName = plat::String::format("%s;binary", attribute);
  char* attrs[] = {const_cast<char*>(attribute), nullptr};
  struct timeval timeout = {timeoutSeconds, 0};
  int msgId = 0;
  int rc = api.ldap_search_ext(handle, baseDn, scope, filter, attrs, 0, nullptr, nullptr, &timeout,
                               -1, &msgId);
  if (rc != 0) throw LdapException(rc, "ldap_search_ext()");

  int entries = 0;
  MessageChain result;
  for (;;) {
    // ldap_result overwrites the pointer, so the previous chain must be released first.
    result.reset();
    // Renewed for each message: with 10 seconds, a server that sends something every 9 seconds can
    // keep the search going much longer than 10.
    struct timeval wait = {timeoutSeconds, 0};
    rc = api.ldap_result(handle, kMsgAny, 0, &wait, &result.chain);
    // Negative is a failure, 0 the time-out; a received message gives its positive type.
    if (rc <= 0) throw LdapException(rc, handle, "ldap_result");
    for (LdapMessage* m = api.ldap_first_message(handle, result.chain); m;
         m = api.ldap_next_message(handle, m)) {
      int type = api.ldap_msgtype(m);
      if (type == kMsgSearchEntry) {
        char* dn = api.ldap_get_dn(handle, m);
        if (dn) {
          searchLog.debug("  LDAP search returned entries for object: %s", dn);
          dns.emplace_back(dn);
        } else {
          searchLog.debug("  %s", LdapException(resultCode(handle),
                                                "LDAP search returned entries for unknown object")
                                      .str());
          // The placeholder keeps one element per entry.
          dns.emplace_back("<unknown>");
        }
        entries++;
        BerElement* state = nullptr;
        plat::String matched;
        char* name = api.ldap_first_attribute(handle, m, &state);
        if (!name) searchLog.debug("  LDAP search found no attributes");
        for (; name; name = api.ldap_next_attribute(handle, m, state)) {
          searchLog.debug("  LDAP search found attribute: %s", name);
          // `matched` must be a copy, since `name` is freed below while the loop goes on to log
          // the remaining names.
          if (strcasecmp(name, attribute) == 0 || strcasecmp(name, binaryName) == 0)
            matched = plat::String(name);
          api.ldap_memfree(name);
        }
        // Null ends the enumeration both after the last attribute and on a decoding error; the
        // handle's code tells them apart.
        if (int code = resultCode(handle))
          searchLog.debug("  %s",
                          LdapException(code, "LDAP search entry attributes enumerate").str());
        // An entry without the attribute still has its DN recorded, so the vectors don't run in
        // parallel: two entries, one with three values and one with none, give two DNs and three
        // values.
        if (!matched.isNull()) {
          LdapBerval** list = api.ldap_get_values_len(handle, m, matched);
          if (!list) {
            searchLog.debug(
                "  %s",
                LdapException(resultCode(handle), "LDAP search entry attributes get").str());
          } else {
            if (!list[0])
              searchLog.debug("  LDAP values for attribute %s: empty list", matched.c_str());
            for (LdapBerval** v = list; *v; v++) {
              // A length such as 0x80000000 turns negative as an int and is stored as an empty
              // value.
              int length = int((*v)->length);
              if (length < 0) length = 0;
              searchLog.debug("  LDAP value for attribute %s: len=%d", matched.c_str(), length);
              values.emplace_back(reinterpret_cast<const unsigned char*>((*v)->value), length);
            }
            api.ldap_value_free_len(list);
          }
        }
        // The 0 leaves the buffer alone: it belongs to the message, which the chain frees.
        if (state) api.ber_free(state, 0);
        if (dn) api.ldap_memfree(dn);
      } else if (type == kMsgSearchReference) {
        if (!searchLog.enabled(plat::LogSrc::kDebug)) continue;
        char** refs = nullptr;
        rc = api.ldap_parse_reference(handle, m, &refs, nullptr, 0);
        if (rc != 0) searchLog.error("%s", LdapException(rc, "ldap_parse_reference()").str());
        for (char** r = refs; r && *r; r++)
          searchLog.debug("  LDAP search returned reference: %s", *r);
        if (refs) api.ldap_value_free(refs);
      } else if (type == kMsgSearchResult) {
        int code = 0;
        char* matchedDn = nullptr;
        char* message = nullptr;
        // The final 0 keeps the message alive for MessageChain; freeing it here too would be a
        // double free. `rc` tells whether parsing worked, `code` is the server's verdict.
        rc = api.ldap_parse_result(handle, m, &code, &matchedDn, &message, nullptr, nullptr, 0);
        if (rc != 0) throw LdapException(rc, "ldap_parse_result()");
        if (matchedDn && *matchedDn)
          searchLog.debug("  LDAP search returned matched DN portion: %s", matchedDn);
        if (message && *message) searchLog.debug("  LDAP search return error message: %s", message);
        // Both strings must be freed before the throw below, as nothing else owns them.
        if (message) api.ldap_memfree(message);
        if (matchedDn) api.ldap_memfree(matchedDn);
        // A non-zero verdict discards entries already collected: code 4, size limit exceeded,
        // throws even after some have arrived.
        if (code != 0) throw LdapException(code, "LDAP search failed");
        searchLog.debug("  LDAP search returned %d entries", entries);
        return;
      } else {
        searchLog.debug("  Unexpected LDAP search result, type=%d", type);
      }
    }
  }
}

}  // namespace pubKey
