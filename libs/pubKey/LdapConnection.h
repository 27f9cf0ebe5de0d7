// One opened and bound connection to an LDAP directory, through the LDAP
// library loaded at run time (LdapApi): protected by LDAPS or StartTLS as
// `LdapSecurity` asks, then bound anonymously, by DN and password, or by
// SASL (a server run as root first makes sure it holds Kerberos tickets).
// The calls are synchronous: they block the caller's thread (the main loop),
// each bounded by the connection's 60-second time-out.
#pragma once

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/pubKey/LdapApi.h"

namespace plat {
class EnumParameter;
class IntParameter;
class StringParameter;
}  // namespace plat

namespace pubKey {

// Type "Ldap"; the text ends with the library's text for the code.
class LdapException : public plat::Exception {
 public:
  // "<text>: <code text> (<code>)".
  LdapException(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // "<text>: <diagnostic> [<code text> (<code>)]", the diagnostic message of
  // the connection.
  LdapException(int code, Ldap* handle, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  int code() const noexcept { return code_; }

 protected:
  LdapException() = default;
  void finish(int code, const char* codeText);

  int code_ = 0;
};

// A failed ldap_get_option or ldap_set_option; the code -1 reads "bad option".
class LdapOptException : public LdapException {
 public:
  LdapOptException(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

// `LdapSecurity`: "Auto" (StartTLS for simple binds, an SASL layer of at
// least 56 for SASL binds), "StartTLS", "None".
enum LdapSecurity : int { kLdapSecurityAuto = 0, kLdapSecurityStartTls = 1, kLdapSecurityNone = 2 };
plat::EnumParameter& ldapSecurityParam();

// The Kerberos tools a server run as root uses before an SASL bind, and the
// limit of each run. Hidden, for tests; every path must pass the trusted
// check for programs run as root.
plat::StringParameter& kerberosKlistPathParam();  // `_KerberosKlistPath`, "/etc/tvq/klist"
plat::StringParameter& kerberosKinitPathParam();  // `_KerberosKinitPath`, "/etc/tvq/kinit"
plat::IntParameter& kerberosToolTimeoutParam();   // `_KerberosToolTimeoutMs`, 30000

// The SASL interaction request of the library (id 0 ends a list).
struct LdapSaslInteract {
  unsigned long id;
  const char* challenge;
  const char* prompt;
  const char* defresult;
  const void* result;
  unsigned len;
};

// The answers the SASL interaction gives; each may be null.
struct LdapSaslDefaults {
  plat::String realm;
  plat::String authcid;
  plat::String authzid;
};

class LdapConnection : plat::NonCopyable {
 public:
  // `host` null: the library's default server; `port` -1: none. `user` with
  // `password`: a simple bind; `user` alone: an SASL bind with `user` as the
  // mechanism list; neither: anonymous. Throws LdapException, or
  // plat::Exception ("LDAPS cannot be used with StartTLS", "SSF %d less
  // than %d.").
  LdapConnection(bool ldaps, const char* host, int port, const char* user, const char* password);
  ~LdapConnection();

  static int saslInteract(Ldap* handle, unsigned flags, void* defaults, void* interact);
  // A string option into `value` (null when unset); a failure is logged and
  // leaves `value` as it was.
  static void readSaslOption(Ldap* handle, int option, const char* name, plat::String& value);

  Ldap* handle = nullptr;
  bool ldaps;
  plat::String host;
  int port;
  // StartTLS was negotiated.
  bool tlsProtected = false;

 private:
  void open(const char* user, const char* password);
  void saslBind(const char* mechanisms, int security);
};

using LdapConnectionPtr = plat::SharedPtr<LdapConnection>;

// Before an SASL bind as root: "klist -s", and "kinit -k <principal>" when
// that fails. Each run is limited by `_KerberosToolTimeoutMs` (then killed);
// nothing here fails the bind.
void ensureKerberosCredentials(const char* principal);

}  // namespace pubKey
