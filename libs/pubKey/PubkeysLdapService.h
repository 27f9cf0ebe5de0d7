// Users' keys held as X.509 certificates in an LDAP directory: the user's
// entry is found by a name-mapping filter, its "userCertificate" values are
// verified against trusted roots (and intermediates) read from files or the
// directory, and each certificate that verifies becomes an advertised
// authorised key carrying a revocation checker (unless revocation checking
// is off). It also serves the revocation checkers: the trust manager, an
// HTTP client trusting the same roots, the revocation cache and its LDAP
// connection. Main thread only; every directory exchange blocks it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/libs/ssl/RevocationCache.h"
#include "kqcore/libs/ssl/SslCertificate.h"
#include "libs/pubKey/AuthorizedKey.h"
#include "libs/pubKey/LdapConnection.h"
#include "libs/pubKey/LdapRevocationChecker.h"
#include "libs/pubKey/PubkeyVerifierUnix.h"
#include "libs/pubKey/RevocationSources.h"

namespace http {
class HttpClient;
}
namespace plat {
class EnumParameter;
class IntParameter;
class StringParameter;
}  // namespace plat
namespace ssl {
class SslTrustManager;
}

namespace pubKey {

class LdapUri;
class PubkeysLdapService;

// The certificate store settings (the user store is in LdapSettings.h).
plat::StringParameter& ldapCertificateTrustStoreParam();
plat::StringParameter& ldapCertificateIntermediateStoreParam();
// "ActiveDirectory" (0), "RFC2307" (1).
plat::EnumParameter& ldapCertificateNameMappingParam();
plat::EnumParameter& ldapCertificateRevocationParam();
plat::IntParameter& ldapCertificateCrlLimitParam();

// RFC 4515 escaping of a filter value: "(", ")", "*" and "\" become "\28",
// "\29", "\2a" and "\5c"; the text ends at its first NUL. Invalid UTF-8
// throws plat::BadUtf8 "Bad UTF-8 string".
plat::String ldapEscapeFilterValue(const char* text);

// Makes the revocation checker of one certificate key from its verified
// chain (leaf first); a test puts in its own. Null: the real checker.
using RevocationCheckerMaker = PubkeyRevocationChecker* (*)(const ssl::SslCertChain& chain,
                                                            RevocationMode mode,
                                                            PubkeysLdapService* service,
                                                            int crlLimit);
void setRevocationCheckerMaker(RevocationCheckerMaker maker);

struct LdapCertificates {
  ssl::SslCertChain certificates;
  std::vector<plat::String> dns;
};

class PubkeysLdapService : public plat::ParameterChangedCallback,
                           public plat::Timer::Callback,
                           public PubkeyDirectoryKeys,
                           public RevocationSources {
 public:
  static constexpr int kIdleMs = 15000;
  static constexpr int kRefreshMs = 900000;
  static constexpr int kSearchTimeoutSeconds = 20;

  // A user store is set and the LDAP library can be found.
  static bool isConfigured();
  // The priority-0 values of the three stores, in the machine's domain.
  static void setActiveDirectoryDefaults();

  // Loads the stores; throws what that throws.
  PubkeysLdapService();
  ~PubkeysLdapService() override;

  // The keys of the user's certificates that verify, and the DNs read
  // ("\"dn\", ..."). Throws when a store, the connection or the search fails.
  void lookupUserKeys(const char* user, uid_t uid, AuthorizedKeys& keys,
                      plat::DString& description);
  void keysFor(const char* user, uid_t uid, AuthorizedKeys& out, plat::String& source) override;

  // For the revocation checkers. Null while the stores failed to load.
  ssl::SslTrustManager* trustManager() const;
  // The cached connection when it reaches the same server, scheme and port
  // (its bind is shared), else a new one that replaces it.
  LdapConnectionPtr connection(const LdapUri& uri);
  // Keeps the connection open another 15 seconds when it is the cached one.
  void touchConnection(const LdapConnectionPtr& used);

  // What the revocation checkers of its keys use.
  const plat::SharedPtr<http::HttpClient>& revocationHttpClient() override { return httpClient; }
  ssl::SslTrustManager* revocationTrustManager() override { return trustManager(); }
  ssl::RevocationCache& revocationCache() override { return revocations; }
  std::vector<std::vector<uint8_t>> searchLdapAttribute(const LdapUri& location,
                                                        int timeoutSeconds) override;

  void parameterChanged(plat::ConfigParameter* parameter, int priority) override;
  bool handleTimeout(plat::Timer* timer) override;

  plat::Timer idleTimer{this};
  plat::Timer refreshTimer{this};
  ssl::SslCertChain intermediates;
  plat::SharedPtr<http::HttpClient> httpClient;
  ssl::RevocationCache revocations;
  LdapConnectionPtr cached;

 private:
  class TrustFactory;

  void reload();
  void loadTrustStore();
  void loadIntermediateStore();
  ssl::SslCertChain loadCertificates(plat::StringParameter& parameter);
  LdapCertificates fetchCertificates(LdapConnection& conn, const char* baseDn, const char* filter,
                                     bool user);
  void certificatesToKeys(const ssl::SslCertChain& certificates, AuthorizedKeys& keys);

  TrustFactory* trust_ = nullptr;
};

}  // namespace pubKey
