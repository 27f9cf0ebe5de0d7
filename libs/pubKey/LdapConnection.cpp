/*
 * Opens an LDAP connection and, if asked, authenticates it. The constructor runs `open`, which
 * creates the handle, sets its options, starts TLS where the LdapSecurity setting calls for it and
 * then binds, either with a password or through `saslBind`. The SASL library calls back into
 * `saslInteract` for the identity that `saslBind` gathered. The order matters: protection has to
 * be settled before credentials are sent. Failures become exceptions carrying the library's text,
 * and the handle is unbound on the way out.
 */
#include "libs/pubKey/LdapConnection.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/pubKey/LdapUri.h"
#include "libs/pubKey/PubKeyMessages.h"

namespace pubKey {

namespace {

plat::LogSrc connLog("LdapConnection");

// Initialisers in one source file run from top to bottom, so the messages are registered before
// the parameters below are created. The comma expression just supplies a value to initialise with.
[[maybe_unused]] const int connRegistered = (registerPubKeyMessages(), 0);
// Calling the accessors during start-up creates the parameters then, not at the first connection.
[[maybe_unused]] plat::EnumParameter& connSecurityDeclared = ldapSecurityParam();
[[maybe_unused]] plat::StringParameter& connKlistDeclared = kerberosKlistPathParam();
[[maybe_unused]] plat::StringParameter& connKinitDeclared = kerberosKinitPathParam();
[[maybe_unused]] plat::IntParameter& connToolDeclared = kerberosToolTimeoutParam();

constexpr int kOptDeref = 0x02;
constexpr int kDerefAlways = 3;
constexpr int kOptReferrals = 0x08;
constexpr int kOptProtocolVersion = 0x11;
constexpr int kOptDiagnosticMessage = 0x32;
constexpr int kOptTimeout = 0x5002;
constexpr int kOptSaslRealm = 0x6101;
constexpr int kOptSaslAuthcid = 0x6102;
constexpr int kOptSaslAuthzid = 0x6103;
constexpr int kOptSaslSsf = 0x6104;
constexpr int kOptSaslSsfMin = 0x6107;
constexpr int kOptSaslUsername = 0x610c;
constexpr unsigned kSaslQuiet = 2;
constexpr int kLdapUnavailable = 52;
// The least SASL security strength accepted in Auto mode on a connection without TLS.
constexpr unsigned long kRequiredSsf = 56;

constexpr unsigned long kSaslUser = 0x4001;
constexpr unsigned long kSaslAuthname = 0x4002;
constexpr unsigned long kSaslGetRealm = 0x4008;

const char* const kSecurityOptions[] = {"Auto", "StartTLS", "None", nullptr};

// Never returns null, so the result can go straight into a "%s".
const char* codeText(int code) {
  const char* text = nullptr;
  LdapApi& api = LdapApi::instance();
  if (api.ldap_err2string) text = api.ldap_err2string(code);
  return text ? text : "<unknown>";
}

const char* orNull(const char* text) {
  return text ? text : "<null>";
}

}  // namespace

LdapException::LdapException(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  finish(code, codeText(code));
}

// Also adds the server's own diagnostic, which lives on the handle. Construct it while the handle
// is still open; the connection's constructor unbinds only after the exception exists.
LdapException::LdapException(int code, Ldap* handle, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  code_ = code;
  setType("Ldap");
  LdapApi& api = LdapApi::instance();
  char* diagnostic = nullptr;
  if (handle && api.ldap_get_option(handle, kOptDiagnosticMessage, &diagnostic) != 0)
    diagnostic = nullptr;
  appendf(": %s [%s (%d)]", diagnostic && *diagnostic ? diagnostic : "<no diagnostic>",
          codeText(code), code);
  // The library handed out a copy, which may be freed only after the text above has been built
  // from it.
  if (diagnostic) api.ldap_memfree(diagnostic);
}

void LdapException::finish(int code, const char* text) {
  code_ = code;
  setType("Ldap");
  appendf(": %s (%d)", text, code);
}

LdapOptException::LdapOptException(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  // For the option calls -1 means a rejected option, while ldap_err2string would describe -1 as an
  // unreachable server.
  finish(code, code == -1 ? "bad option" : codeText(code));
}

// The object is created on first use and never deleted, so the reference stays valid even while
// other static objects are being destroyed. The other parameter accessors work the same way.
plat::EnumParameter& ldapSecurityParam() {
  static auto* p = new plat::EnumParameter(
      "LdapSecurity", plat::LocDesc("pubKey_param_ldapsecurity"), "Auto", kSecurityOptions, true);
  return *p;
}

plat::StringParameter& kerberosKlistPathParam() {
  static auto* p = new plat::StringParameter("_KerberosKlistPath", "The Kerberos klist program",
                                             "/etc/tvq/klist", true, nullptr, "hidden");
  return *p;
}

plat::StringParameter& kerberosKinitPathParam() {
  static auto* p = new plat::StringParameter("_KerberosKinitPath", "The Kerberos kinit program",
                                             "/etc/tvq/kinit", true, nullptr, "hidden");
  return *p;
}

plat::IntParameter& kerberosToolTimeoutParam() {
  static auto* p =
      new plat::IntParameter("_KerberosToolTimeoutMs", "How long a klist or kinit run may take",
                             30000, true, nullptr, 1, 600000, "hidden");
  return *p;
}

LdapConnection::LdapConnection(bool ldaps, const char* host, int port, const char* user,
                               const char* password)
    : ldaps(ldaps), host(host), port(port) {
  try {
    open(user, password);
  } catch (...) {
    // A destructor doesn't run for an object whose constructor threw, so the handle must be
    // released here.
    if (handle) LdapApi::instance().ldap_unbind(handle);
    handle = nullptr;
    throw;
  }
}

LdapConnection::~LdapConnection() {
  if (handle) LdapApi::instance().ldap_unbind(handle);
}

// The arguments choose the bind: a null `user` stays anonymous, a `user` with a password is the DN
// of a simple bind, and a `user` without one is the list of SASL mechanisms.
void LdapConnection::open(const char* user, const char* password) {
  LdapApi& api = LdapApi::instance();
  int security = ldapSecurityParam();
  if (ldaps && security == kLdapSecurityStartTls)
    throw plat::Exception("LDAPS cannot be used with StartTLS");
  plat::String uri;
  if (!host.isNull())
    uri = plat::String::format("%s://%s", ldaps ? "ldaps" : "ldap",
                               io::formatEndpoint(host, port, 0, 0).c_str());
  const char* shown = uri.isNull() ? "<default>" : uri.c_str();
  connLog.debug("Opening LDAP(S) connection to %s", shown);
  // With a null host the URI is null too, and the library picks its configured default server.
  int rc = api.ldap_initialize(&handle, uri.get());
  if (rc != 0) {
    // Leaves nothing for the constructor's cleanup to unbind.
    handle = nullptr;
    throw LdapException(rc, "ldap_initialize(%s)", shown);
  }

  int deref = kDerefAlways;
  if ((rc = api.ldap_set_option(handle, kOptDeref, &deref)) != 0)
    throw LdapOptException(rc, "ldap_set_option(LDAP_OPT_DEREF,LDAP_DEREF_ALWAYS)");
  // The null pointer is the library's "off" value, not a missing argument.
  if ((rc = api.ldap_set_option(handle, kOptReferrals, nullptr)) != 0)
    throw LdapOptException(rc, "ldap_set_option(LDAP_OPT_REFERRALS,LDAP_OPT_OFF)");
  // StartTLS and SASL binds both need protocol version 3, so this comes before them and a failure
  // is fatal.
  int version = 3;
  if (api.ldap_set_option(handle, kOptProtocolVersion, &version) != 0)
    throw LdapOptException(1, "ldap_set_option(LDAP_OPT_PROTOCOL_VERSION,3)");
  struct timeval timeout = {60, 0};
  // Failure is only logged, since the connection works without this limit.
  if ((rc = api.ldap_set_option(handle, kOptTimeout, &timeout)) != 0)
    connLog.debug("  %s", LdapOptException(rc, "ldap_set_option(LDAP_OPT_TIMEOUT,60)").str());

  bool hasPassword = password != nullptr;
  // Auto starts TLS only when there is a password to protect; without one, `saslBind` demands
  // protection from the SASL layer instead. A failed StartTLS throws and never falls back to
  // plaintext.
  if (!ldaps &&
      (security == kLdapSecurityStartTls || (security == kLdapSecurityAuto && hasPassword))) {
    if ((rc = api.ldap_start_tls_s(handle, nullptr, nullptr)) != 0)
      throw LdapException(rc, handle, "ldap_start_tls_s()");
    connLog.debug("  Negotiated StartTLS");
    tlsProtected = true;
  }

  if (!user) return;
  if (hasPassword) {
    // Reached only with LdapSecurity=None, because the other two settings have either started TLS
    // or thrown by now.
    if (!ldaps && !tlsProtected) connLog.info("  Warning, sending LDAP credentials in plaintext");
    LdapBerval cred{std::strlen(password), const_cast<char*>(password)};
    // The null mechanism selects a simple bind.
    rc = api.ldap_sasl_bind_s(handle, user, nullptr, &cred, nullptr, nullptr, nullptr);
    if (rc != 0) throw LdapException(rc, handle, "ldap_sasl_bind_s(LDAP_SASL_SIMPLE)");
    return;
  }
  saslBind(user, security);
}

// Sets the required strength, collects the identity, binds, then checks the strength reached.
// `required` stays 0 under TLS or with LdapSecurity=None, so the final check then accepts any
// strength.
void LdapConnection::saslBind(const char* mechanisms, int security) {
  LdapApi& api = LdapApi::instance();
  int rc;
  unsigned long required = 0;
  bool minimumUnknown = false;
  if (!ldaps && !tlsProtected && security == kLdapSecurityAuto) {
    unsigned long minimum = 0;
    if ((rc = api.ldap_get_option(handle, kOptSaslSsfMin, &minimum)) != 0) {
      connLog.debug("  %s", LdapOptException(rc, "ldap_get_option(LDAP_OPT_X_SASL_SSF_MIN)").str());
      minimum = 0;
      minimumUnknown = true;
    }
    // Raises a weak minimum but keeps a stronger one: 0 becomes 56, while a configured 128 stays
    // and is then required. An unreadable minimum counts as 0.
    if (minimum < kRequiredSsf) {
      unsigned long wanted = kRequiredSsf;
      // Failure here is only logged because the strength is compared with `required` after the
      // bind.
      if ((rc = api.ldap_set_option(handle, kOptSaslSsfMin, &wanted)) != 0)
        connLog.debug("  %s", LdapOptException(rc, "ldap_set_option(LDAP_OPT_X_SASL_SSF_MIN,%lu)",
                                               kRequiredSsf)
                                  .str());
      required = kRequiredSsf;
    } else {
      required = minimum;
    }
  }

  LdapSaslDefaults defaults;
  readSaslOption(handle, kOptSaslRealm, "LDAP_OPT_X_SASL_REALM", defaults.realm);
  readSaslOption(handle, kOptSaslAuthcid, "LDAP_OPT_X_SASL_AUTHCID", defaults.authcid);
  readSaslOption(handle, kOptSaslAuthzid, "LDAP_OPT_X_SASL_AUTHZID", defaults.authzid);
  plat::String principal = expandKerberosUserPrincipalName();
  // A non-empty principal replaces whatever authcid the library had configured. The null test must
  // come first, since strcmp can't take null.
  if (!principal.empty() &&
      (defaults.authcid.isNull() || std::strcmp(principal, defaults.authcid) != 0))
    defaults.authcid = principal;

  // Must come before the bind, which uses the credentials.
  if (geteuid() == 0) ensureKerberosCredentials(principal.c_str());

  // `defaults` is a local that the callback reads through the pointer; this works because the call
  // returns only when the bind is over. The DN is null as the mechanism itself establishes the
  // identity.
  rc = api.ldap_sasl_interactive_bind_s(handle, nullptr, mechanisms, nullptr, nullptr, kSaslQuiet,
                                        &LdapConnection::saslInteract, &defaults);
  if (rc != 0) throw LdapException(rc, handle, "ldap_sasl_interactive_bind_s(%s)", mechanisms);

  unsigned long ssf = 0;
  if ((rc = api.ldap_get_option(handle, kOptSaslSsf, &ssf)) != 0)
    throw LdapOptException(rc, "ldap_get_option(LDAP_OPT_X_SASL_SSF)");
  // In Auto mode without TLS, a bind that negotiated no security layer has strength 0 and fails
  // with "SSF 0 less than 56."; the constructor then closes the connection although the login
  // succeeded.
  if (ssf < required) {
    plat::Exception e(0, "SSF %d less than %d.", int(ssf), int(required));
    if (minimumUnknown) e.appendf(" Set LdapSecurity=None to allow insecure LDAP connections.");
    throw e;
  }
  char* name = nullptr;
  // The name serves only the log line, so failing to read it doesn't fail the connection.
  if ((rc = api.ldap_get_option(handle, kOptSaslUsername, &name)) != 0) {
    connLog.debug("  %s", LdapOptException(rc, "ldap_get_option(LDAP_OPT_X_SASL_USERNAME)").str());
    name = nullptr;
  }
  connLog.debug("  Authenticated as '%s' via %s, integrity %sprotected (SSF=%d)", orNull(name),
                mechanisms, tlsProtected ? "TLS-" : (ssf > 0 ? "" : "not "), int(ssf));
  if (name) api.ldap_memfree(name);
}

// On failure `value` is left as it was, which the caller treats as not configured. The library's
// string is the caller's to free.
void LdapConnection::readSaslOption(Ldap* handle, int option, const char* name,
                                    plat::String& value) {
  LdapApi& api = LdapApi::instance();
  char* text = nullptr;
  int rc = api.ldap_get_option(handle, option, &text);
  if (rc != 0) {
    connLog.debug("  %s", LdapOptException(rc, "ldap_get_option(%s)", name).str());
    return;
  }
  value = plat::String(text);
  if (text) api.ldap_memfree(text);
}

int LdapConnection::saslInteract(Ldap*, unsigned, void* defaultsArg, void* interactArg) {
  // Indexed by id minus 0x4001, so the order must follow the SASL ids: GETREALM, 0x4008, is
  // element 7, the last.
  static const char* const kNames[] = {"USER",       "AUTHNAME",     "LANGUAGE", "PASS",
                                       "ECHOPROMPT", "NOECHOPROMPT", "CNONCE",   "GETREALM"};
  auto* defaults = static_cast<LdapSaslDefaults*>(defaultsArg);
  for (auto* request = static_cast<LdapSaslInteract*>(interactArg); request && request->id != 0;
       request++) {
    // The library's own suggestion is used unless the request is for one of the three identity
    // fields. For those, the gathered value replaces it even when null.
    const char* chosen = request->defresult;
    if (defaults) {
      if (request->id == kSaslUser)
        chosen = defaults->authzid.get();
      else if (request->id == kSaslAuthname)
        chosen = defaults->authcid.get();
      else if (request->id == kSaslGetRealm)
        chosen = defaults->realm.get();
    }
    bool answer = chosen && *chosen;
    // An empty USER is a valid answer: it asks to act as the authenticated identity itself. For
    // other requests an empty value counts as no answer.
    if (request->id == kSaslUser && !answer) {
      chosen = "";
      answer = true;
    }
    plat::String unknownName;
    const char* requestName;
    if (request->id >= kSaslUser && request->id <= kSaslGetRealm) {
      requestName = kNames[request->id - kSaslUser];
    } else {
      unknownName = plat::String::format("[unknown id 0x%lx]", request->id);
      requestName = unknownName.c_str();
    }
    connLog.debug(
        "  SASL requesting %s, returning '%s' (default='%s', prompt='%s', challenge='%s')",
        requestName, answer ? chosen : "<unavailable>", orNull(request->defresult),
        orNull(request->prompt), orNull(request->challenge));
    // One unanswerable request, such as PASS without a default, aborts the whole bind.
    if (!answer) return kLdapUnavailable;
    // Only the pointer is handed over, so the text must outlive this call; it belongs to
    // `defaults`, the request itself or a literal.
    request->result = chosen;
    request->len = unsigned(std::strlen(chosen));
  }
  return 0;
}

}  // namespace pubKey
