// The host's LDAP client library, loaded once per process from
// "/etc/tvq/ldaplib" (which the administrator points at the platform's
// libldap) and bound by name. The path must pass the trusted-path check: a
// server running as root loads code only from where root alone may change
// it. The hidden setting `_LdapLibraryPath` (same default) serves tests.
#pragma once

#include <ctime>
#include <mutex>

#include "kqcore/base/plat/DynamicLibrary.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

struct timeval;

namespace plat {
class StringParameter;
}

namespace pubKey {

// The library's own types, used only through pointers.
struct Ldap;
struct LdapMessage;
struct LdapControl;
struct BerElement;
struct LdapBerval {
  unsigned long length;
  char* value;
};
// The API-information record of ldap_get_option with option 0.
struct LdapApiInfo {
  int infoVersion;
  int apiVersion;
  int protocolVersion;
  char** extensions;
  char* vendorName;
  int vendorVersion;
};
using LdapSaslInteractProc = int (*)(Ldap*, unsigned flags, void* defaults, void* interact);

// The bound functions, all null until the library is loaded.
struct LdapFunctions {
  char* (*ldap_err2string)(int err) = nullptr;
  char* (*ldap_first_attribute)(Ldap*, LdapMessage*, BerElement**) = nullptr;
  LdapMessage* (*ldap_first_message)(Ldap*, LdapMessage*) = nullptr;
  char* (*ldap_get_dn)(Ldap*, LdapMessage*) = nullptr;
  int (*ldap_get_option)(Ldap*, int option, void* out) = nullptr;
  LdapBerval** (*ldap_get_values_len)(Ldap*, LdapMessage*, const char* attr) = nullptr;
  int (*ldap_initialize)(Ldap** out, const char* uri) = nullptr;
  void (*ldap_memfree)(void*) = nullptr;
  int (*ldap_msgfree)(LdapMessage*) = nullptr;
  int (*ldap_msgtype)(LdapMessage*) = nullptr;
  char* (*ldap_next_attribute)(Ldap*, LdapMessage*, BerElement*) = nullptr;
  LdapMessage* (*ldap_next_message)(Ldap*, LdapMessage*) = nullptr;
  int (*ldap_parse_reference)(Ldap*, LdapMessage*, char*** referrals, LdapControl*** controls,
                              int freeIt) = nullptr;
  int (*ldap_parse_result)(Ldap*, LdapMessage*, int* code, char** matchedDn, char** message,
                           char*** referrals, LdapControl*** controls, int freeIt) = nullptr;
  int (*ldap_result)(Ldap*, int msgId, int all, struct timeval* timeout,
                     LdapMessage** result) = nullptr;
  int (*ldap_sasl_bind_s)(Ldap*, const char* dn, const char* mechanism, LdapBerval* cred,
                          LdapControl** serverControls, LdapControl** clientControls,
                          LdapBerval** serverCred) = nullptr;
  int (*ldap_sasl_interactive_bind_s)(Ldap*, const char* dn, const char* mechanisms,
                                      LdapControl** serverControls, LdapControl** clientControls,
                                      unsigned flags, LdapSaslInteractProc proc,
                                      void* defaults) = nullptr;
  int (*ldap_search_ext)(Ldap*, const char* base, int scope, const char* filter, char** attrs,
                         int attrsOnly, LdapControl** serverControls, LdapControl** clientControls,
                         struct timeval* timeout, int sizeLimit, int* msgId) = nullptr;
  int (*ldap_set_option)(Ldap*, int option, const void* value) = nullptr;
  int (*ldap_start_tls_s)(Ldap*, LdapControl** serverControls,
                          LdapControl** clientControls) = nullptr;
  int (*ldap_unbind)(Ldap*) = nullptr;
  void (*ldap_value_free)(char** values) = nullptr;
  void (*ldap_value_free_len)(LdapBerval** values) = nullptr;
  void (*ber_free)(BerElement*, int freeBuffer) = nullptr;
  // Null when the library does not export it.
  void (*sasl_version)(const char** implementation, int* version) = nullptr;
};

class LdapApi : public LdapFunctions {
 public:
  class LdapNoApi : public plat::Exception {
   public:
    explicit LdapNoApi(const char* function);
  };

  // Loads and binds on the first call; a failure passes to the caller and
  // the next call tries again.
  static LdapApi& instance();

  bool isLoaded() const noexcept { return library_.isOpen(); }

 private:
  LdapApi() = default;
  void load();
  void logVersions();

  plat::DynamicLibrary library_;
};

// `_LdapLibraryPath`, "/etc/tvq/ldaplib".
plat::StringParameter& ldapLibraryPathParam();

// The trusted path of the library; throws "%s must be created and point to
// libldap.so" when it is missing, "%s: permissions are not restrictive
// enough" when someone besides root could change it.
plat::String ldapLibraryPath();

}  // namespace pubKey
