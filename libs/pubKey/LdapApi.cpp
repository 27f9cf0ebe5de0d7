/*
 * Loads the LDAP client library at run time and fills a table of function pointers from it. The
 * path comes from a setting, must be absolute and passes the trusted-path check before the library
 * is opened. The table is either bound with all required functions or cleared again, and a failure
 * reaches the caller as an exception. Access goes through one shared instance, loaded on first use
 * under a lock.
 */
#include "libs/pubKey/LdapApi.h"

#include <dlfcn.h>

#include <memory>

#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/pubKey/LdapSettings.h"

namespace pubKey {

namespace {

plat::LogSrc ldapApiLog("LdapApi");
// Initialising this reference creates the parameter at start-up, not only when the path is first
// asked for.
[[maybe_unused]] plat::StringParameter& ldapApiDeclared = ldapLibraryPathParam();

constexpr int kOptApiInfo = 0;
constexpr int kApiInfoVersion = 1;

// A local static is built on first use, so the lock also works for a caller that runs during
// static initialisation.
std::mutex& loadMutex() {
  static std::mutex m;
  return m;
}

// A missing optional function leaves the field null, so its callers must test it first.
template <typename Fn>
void bind(const plat::DynamicLibrary& library, const char* name, Fn& field, bool required) {
  void* p = library.getSymbol(name);
  if (!p && required) throw LdapApi::LdapNoApi(name);
  field = reinterpret_cast<Fn>(p);
}

}  // namespace

LdapApi::LdapNoApi::LdapNoApi(const char* function)
    : plat::Exception(0, "failed to load %s", function) {
  setType("");
}

plat::StringParameter& ldapLibraryPathParam() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static auto* p =
      new plat::StringParameter("_LdapLibraryPath", "The LDAP client library", "/etc/tvq/ldaplib");
  return *p;
}

plat::String ldapLibraryPath() {
  plat::String setting(ldapLibraryPathParam().c_str());
  // A relative setting is refused here: the trusted-path check would stop
  // the process for it.
  if (setting.c_str()[0] != '/')
    throw plat::Exception(0, "LDAP library path \"%s\" is not absolute", setting.c_str());
  plat::String path;
  plat::makeTrustedPath(path, setting.c_str(), "libldap.so");
  return path;
}

// Checks the path only and does not open the library, so loading can still fail after a true
// result.
bool findLdapLibrary() {
  try {
    ldapLibraryPath();
    return true;
  } catch (const plat::Exception& e) {
    ldapApiLog.debug("%s", e.str());
    return false;
  }
}

LdapApi& LdapApi::instance() {
  // Closed at exit with the process's other statics.
  static LdapApi api;
  static bool loaded = false;
  std::lock_guard<std::mutex> lock(loadMutex());
  // The flag is set only when load() returns. If it throws, the next call tries again; callers on
  // other threads wait at the lock meanwhile.
  if (!loaded) {
    api.load();
    loaded = true;
  }
  return api;
}

void LdapApi::load() {
  plat::String path = ldapLibraryPath();
  if (!library_.open(path.c_str())) {
    // Kept in a variable because dlerror() clears the message once it has returned it, and a
    // second call would give null.
    const char* why = dlerror();
    ldapApiLog.info("%s", why ? why : path.c_str());
  } else {
    try {
      bind(library_, "ldap_err2string", ldap_err2string, true);
      bind(library_, "ldap_first_attribute", ldap_first_attribute, true);
      bind(library_, "ldap_first_message", ldap_first_message, true);
      bind(library_, "ldap_get_dn", ldap_get_dn, true);
      bind(library_, "ldap_get_option", ldap_get_option, true);
      bind(library_, "ldap_get_values_len", ldap_get_values_len, true);
      bind(library_, "ldap_initialize", ldap_initialize, true);
      bind(library_, "ldap_memfree", ldap_memfree, true);
      bind(library_, "ldap_msgfree", ldap_msgfree, true);
      bind(library_, "ldap_msgtype", ldap_msgtype, true);
      bind(library_, "ldap_next_attribute", ldap_next_attribute, true);
      bind(library_, "ldap_next_message", ldap_next_message, true);
      bind(library_, "ldap_parse_reference", ldap_parse_reference, true);
      bind(library_, "ldap_parse_result", ldap_parse_result, true);
      bind(library_, "ldap_result", ldap_result, true);
      bind(library_, "ldap_sasl_bind_s", ldap_sasl_bind_s, true);
      bind(library_, "ldap_sasl_interactive_bind_s", ldap_sasl_interactive_bind_s, true);
      bind(library_, "ldap_search_ext", ldap_search_ext, true);
      bind(library_, "ldap_set_option", ldap_set_option, true);
      bind(library_, "ldap_start_tls_s", ldap_start_tls_s, true);
      bind(library_, "ldap_unbind", ldap_unbind, true);
      bind(library_, "ldap_value_free", ldap_value_free, true);
      bind(library_, "ldap_value_free_len", ldap_value_free_len, true);
      bind(library_, "ber_free", ber_free, true);
      bind(library_, "sasl_version", sasl_version, false);
      ldapApiLog.info("Bound to %s", path.c_str());
      logVersions();
    } catch (const plat::Exception& e) {
      // The pointers lead into the library being closed, so they are reset too. Assigning through
      // the base class clears just the function table and leaves library_ alone.
      library_.close();
      static_cast<LdapFunctions&>(*this) = LdapFunctions();
      ldapApiLog.error("Ldap library error: %s", e.str());
    }
  }
  // Both failures, opening and binding, end here with the same message; the specific reason is
  // only in the log.
  if (!library_.isOpen()) throw plat::Exception("LDAP DLL not found");
}

void LdapApi::logVersions() {
  LdapApiInfo info{};
  // The caller has to state the structure version before the call, because the library compares it
  // with its own and refuses a mismatch.
  info.infoVersion = kApiInfoVersion;
  if (ldap_get_option(nullptr, kOptApiInfo, &info) == 0) {
    // The version is packed in decimal: 20457 is shown as 2.4.57.
    int v = info.vendorVersion;
    ldapApiLog.info("  LDAP library: %s, version %d.%d.%d", info.vendorName ? info.vendorName : "",
                    v / 10000, (v / 100) % 100, v % 100);
    // The library allocates the name, the extension strings and their array for the caller, who
    // must free each one. The name goes after the log line that prints it.
    if (info.vendorName) ldap_memfree(info.vendorName);
    if (info.extensions) {
      for (char** e = info.extensions; *e; e++) ldap_memfree(*e);
      ldap_memfree(info.extensions);
    }
  }
  if (sasl_version) {
    const char* name = nullptr;
    int v = 0;
    // Packed as 8 bits, 8 bits and 16 bits: 0x0201001B is shown as 2.1.27.
    sasl_version(&name, &v);
    ldapApiLog.info("  SASL library: %s, version %d.%d.%d", name ? name : "", (v >> 24) & 0xFF,
                    (v >> 16) & 0xFF, v & 0xFFFF);
  }
}

}  // namespace pubKey
