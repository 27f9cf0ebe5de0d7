/*
 * Finds a user's certificates in an LDAP directory and turns those that validate into authorised
 * keys. A look-up first reloads the trust and intermediate stores if the refresh timer is not
 * armed, then searches over the cached connection, validates what it finds against the loaded
 * roots and attaches a revocation checker unless the mode is Ignore. A changed store parameter
 * just stops the refresh timer, so the reloading happens inside the next look-up. The trust
 * manager lives in the HTTP client's connector factory, so without that client no certificate is
 * accepted.
 */
#include "libs/pubKey/PubkeysLdapService.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/http/native/NativeHttpClient.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/libs/ssl/SslCertLookup.h"
#include "kqcore/libs/ssl/SslConnector.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "kqcore/libs/ssl/SslVerifier.h"
#include "libs/pubKey/KeyId.h"
#include "libs/pubKey/LdapAttrSearch.h"
#include "libs/pubKey/LdapSettings.h"
#include "libs/pubKey/LdapUri.h"
#include "libs/pubKey/PubKeyMessages.h"
#include "libs/pubKey/UserKey.h"

namespace pubKey {

namespace {

plat::LogSrc ldapLog("PubkeysLdap");
plat::LogSrc certLog("LdapAttrSearch");

// Position 0 is what lookupUserKeys tests to choose the Active Directory filter.
const char* const kNameMappings[] = {"ActiveDirectory", "RFC2307", nullptr};
// Cast by position to RevocationMode in certificatesToKeys, so the order must stay that of the
// enumeration.
const char* const kRevocationModes[] = {"EnforceOcsp", "Enforce", "CheckIfAvailable", "Ignore",
                                        nullptr};

constexpr int kMaxStoreFile = 2147483647;

// RFC 5280 4.2.1.12: a certificate that limits its key's purposes must allow
// logging on as a client.
constexpr char kClientAuth[] = "1.3.6.1.5.5.7.3.2";
constexpr char kAnyExtendedKeyUsage[] = "2.5.29.37.0";

// A certificate without the extension has no limit on its purposes and passes. With it, client
// authentication or the any-purpose value must be listed.
bool allowsClientAuth(const ssl::SslCertificate& cert) {
  return !cert.hasExtKeyUsage() || cert.hasExtKeyUsage(kClientAuth) ||
         cert.hasExtKeyUsage(kAnyExtendedKeyUsage);
}

[[maybe_unused]] const int serviceRegistered = (registerPubKeyMessages(), 0);
[[maybe_unused]] plat::StringParameter& serviceTrustDeclared = ldapCertificateTrustStoreParam();
[[maybe_unused]] plat::StringParameter& serviceInterDeclared =
    ldapCertificateIntermediateStoreParam();
[[maybe_unused]] plat::EnumParameter& serviceMappingDeclared = ldapCertificateNameMappingParam();
[[maybe_unused]] plat::EnumParameter& serviceRevocationDeclared = ldapCertificateRevocationParam();
[[maybe_unused]] plat::IntParameter& serviceCrlDeclared = ldapCertificateCrlLimitParam();

// Stands in for the revocation checker while none is installed: every check
// ends undecided, so the key is refused.

RevocationCheckerMaker& checkerMaker() {
  static RevocationCheckerMaker maker = nullptr;
  return maker;
}

bool startsWithNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

plat::StringParameter& ldapCertificateTrustStoreParam() {
  // A store URI may hold a bind password.
  static auto* p = new plat::StringParameter("LdapCertificateTrustStore",
                                             plat::LocDesc("pubKey_param_ldaptrust"), "", true,
                                             nullptr, "secret");
  return *p;
}

plat::StringParameter& ldapCertificateIntermediateStoreParam() {
  static auto* p = new plat::StringParameter("LdapCertificateIntermediateStore",
                                             plat::LocDesc("pubKey_param_ldapintermediate"), "",
                                             true, nullptr, "secret");
  return *p;
}

plat::EnumParameter& ldapCertificateNameMappingParam() {
  static auto* p = new plat::EnumParameter("LdapCertificateNameMapping",
                                           plat::LocDesc("pubKey_param_ldapnamemapping"),
                                           "ActiveDirectory", kNameMappings, true);
  return *p;
}

plat::EnumParameter& ldapCertificateRevocationParam() {
  static auto* p = new plat::EnumParameter("LdapCertificateRevocation",
                                           plat::LocDesc("pubKey_param_ldaprevocation"), "Enforce",
                                           kRevocationModes, true);
  return *p;
}

plat::IntParameter& ldapCertificateCrlLimitParam() {
  static auto* p =
      new plat::IntParameter("LdapCertificateCrlLimit", plat::LocDesc("pubKey_param_ldapcrllimit"),
                             26214400, true, nullptr, 16384, 1073741824);
  return *p;
}

// Applies to keys built afterwards; keys already made keep the checker they have. Null brings back
// makeRevocationChecker.
void setRevocationCheckerMaker(RevocationCheckerMaker maker) {
  checkerMaker() = maker;
}

// Lets a name stand as plain text inside a search filter: "a*(b)" becomes "a\2a\28b\29". Null
// counts as empty. Invalid UTF-8 throws, and the byte-wise loop relies on that.
plat::String ldapEscapeFilterValue(const char* text) {
  if (!text) text = "";
  if (!plat::isValidUtf8(text)) throw plat::BadUtf8("Bad UTF-8 string");
  // In valid UTF-8 these bytes never occur inside a longer sequence.
  plat::DString out;
  for (const char* p = text; *p; p++) {
    if (*p == '(' || *p == ')' || *p == '*' || *p == '\\')
      out.appendf("\\%.2x", unsigned(static_cast<unsigned char>(*p)));
    else
      out.append(p, 1);
  }
  return plat::String(out.c_str());
}

// The TLS side of the HTTP client: the store's roots under the lenient
// profile; its trust manager also verifies the users' certificates.
class PubkeysLdapService::TrustFactory : public http::SslConnectorFactory {
 public:
  explicit TrustFactory(std::unique_ptr<ssl::SslCertLookup> lookup)
      : tm(ssl::SslTrustManager::create(std::move(lookup))) {
    tm->strongProfile = 0;
  }
  io::IoConnector* createConnector(io::IoConnector* underlying, const char* host) override {
    return new ssl::SslConnector(underlying, &ssl::SslPublicHttpsVerifier::instance(), tm.get(),
                                 host, nullptr);
  }
  std::unique_ptr<ssl::SslTrustManager> tm;
};

bool PubkeysLdapService::isConfigured() {
  return !ldapCertificateUserStoreParam().getValue().empty() && findLdapLibrary();
}

// Builds the base DN from the host's domain, dropping the host label: "pc.corp.example.com" gives
// "DC=corp,DC=example,DC=com". A name without a dot gives an empty domain part.
void PubkeysLdapService::setActiveDirectoryDefaults() {
  plat::String full = os::getFullHostName();
  std::string name(full.c_str());
  std::string domain;
  size_t dot = name.find('.');
  while (dot != std::string::npos) {
    size_t next = name.find('.', dot + 1);
    std::string label = name.substr(dot + 1, next == std::string::npos ? next : next - dot - 1);
    if (!domain.empty()) domain += ",";
    domain += "DC=" + label;
    dot = next;
  }
  const char* dn = domain.c_str();
  ldapCertificateUserStoreParam().setParam(
      plat::String::format("ldap://GSSAPI@%s/CN=Users,%s", "", dn).c_str(), 0);
  ldapCertificateIntermediateStoreParam().setParam(
      plat::String::format(
          "ldap://GSSAPI@%s/CN=AIA,CN=Public Key Services,CN=Services,CN=Configuration,%s", "", dn)
          .c_str(),
      0);
  ldapCertificateTrustStoreParam().setParam(
      plat::String::format("ldap://GSSAPI@%s/CN=NTAuthCertificates,CN=Public Key "
                           "Services,CN=Services,CN=Configuration,%s",
                           "", dn)
          .c_str(),
      0);
}

PubkeysLdapService::PubkeysLdapService() {
  revocations.crlMaxEntries = 25;
  revocations.crlLifetimeMs = 43200000;
  revocations.ocspMaxEntries = 25;
  revocations.ocspLifetimeMs = 300000;
  // Runs before the callbacks are registered, so the defaults that reload sets do not report back
  // to this half-built object.
  reload();
  ldapCertificateTrustStoreParam().addCallback(this);
  ldapCertificateIntermediateStoreParam().addCallback(this);
}

PubkeysLdapService::~PubkeysLdapService() {
  // Unregistered first, so a parameter change cannot reach the object while it is taken apart.
  ldapCertificateTrustStoreParam().removeCallback(this);
  ldapCertificateIntermediateStoreParam().removeCallback(this);
  idleTimer.stop();
  refreshTimer.stop();
  cached.reset();
  httpClient.reset();
  intermediates.clear();
}

ssl::SslTrustManager* PubkeysLdapService::trustManager() const {
  // trust_ is a bare pointer to the factory given to the client, so it counts only while the
  // client exists.
  return httpClient && trust_ ? trust_->tm.get() : nullptr;
}

void PubkeysLdapService::reload() {
  setActiveDirectoryDefaults();
  loadTrustStore();
  loadIntermediateStore();
  // Started last for two reasons: setting the store parameters above can reach parameterChanged,
  // which stops it, and a load that throws must leave it unarmed so that the next look-up reloads.
  refreshTimer.start(kRefreshMs);
}

// A file: URI is read as PEM; an ldap: or ldaps: URI is searched for cACertificate values. Another
// scheme throws, and so does an empty value, so a caller that allows an empty store must test for
// it first.
ssl::SslCertChain PubkeysLdapService::loadCertificates(plat::StringParameter& parameter) {
  plat::String value(parameter.c_str());
  if (startsWithNoCase(value.c_str(), "file:")) {
    plat::String path = io::fileUrlToPath(value);
    plat::FilePtr file(path, plat::FilePtr::kRead, 0);
    plat::MBuf<unsigned char> text = file.readAll(kMaxStoreFile);
    return ssl::readPemCertificates(text.length(), reinterpret_cast<const char*>(text.data()));
  }
  if (startsWithNoCase(value.c_str(), "ldap:") || startsWithNoCase(value.c_str(), "ldaps:")) {
    LdapUri uri(value);
    LdapConnectionPtr conn = connection(uri);
    LdapCertificates found = fetchCertificates(*conn, uri.baseDn, "(cACertificate=*)", false);
    touchConnection(conn);
    return std::move(found.certificates);
  }
  // Names the parameter and not its value, which may hold a password.
  throw plat::Exception(0, "Unsupported scheme in %s", parameter.getName());
}

void PubkeysLdapService::loadTrustStore() {
  // The old client goes first: if loading throws, trustManager returns null and certificatesToKeys
  // accepts nothing, instead of going on with the old roots.
  httpClient.reset();
  trust_ = nullptr;
  auto lookup = std::make_unique<ssl::SslCertLookupCustom>();
  for (const ssl::SslCertificatePtr& cert : loadCertificates(ldapCertificateTrustStoreParam()))
    lookup->addCertificate(cert);
  auto* factory = new TrustFactory(std::move(lookup));
  auto* client = new http::NativeHttpClient(factory);
  client->allowHttp = true;
  httpClient.reset(client);
  trust_ = factory;
}

void PubkeysLdapService::loadIntermediateStore() {
  intermediates.clear();
  // The intermediate store is optional, unlike the trust store.
  if (ldapCertificateIntermediateStoreParam().getValue().empty()) return;
  intermediates = loadCertificates(ldapCertificateIntermediateStoreParam());
}

// Keeps one connection and replaces it when scheme, port or host differ; a missing host matches
// just another missing host. Callers hold their own pointer, so a connection in use outlives its
// replacement or the idle timer.
LdapConnectionPtr PubkeysLdapService::connection(const LdapUri& uri) {
  bool ldaps = std::strcmp(uri.scheme.c_str(), "ldaps") == 0;
  if (cached && cached->ldaps == ldaps && cached->port == uri.port &&
      (cached->host.isNull()
           ? uri.hostName.isNull()
           : !uri.hostName.isNull() && std::strcmp(cached->host, uri.hostName) == 0))
    return cached;
  const char* password = uri.password.isNull() ? nullptr : uri.password.c_str();
  LdapConnectionPtr opened(new LdapConnection(ldaps, uri.hostName, uri.port, uri.user, password));
  cached = opened;
  idleTimer.start(kIdleMs);
  return opened;
}

void PubkeysLdapService::touchConnection(const LdapConnectionPtr& used) {
  // Restarts the idle time after use, unless another connection has meanwhile taken the cached
  // place.
  if (used && used.get() == cached.get()) idleTimer.start(kIdleMs);
}

LdapCertificates PubkeysLdapService::fetchCertificates(LdapConnection& conn, const char* baseDn,
                                                       const char* filter, bool user) {
  LdapAttrSearch search(conn, baseDn, user ? "userCertificate" : "cACertificate", kScopeSub, filter,
                        kSearchTimeoutSeconds);
  LdapCertificates result;
  for (const plat::MBuf<unsigned char>& value : search.values) {
    plat::MBuf<unsigned char> digest;
    crypto::shaDigest(160, value.length(), value.data(), digest, true);
    // Made from the raw bytes before parsing, so that a value that cannot be parsed can still be
    // identified in the log. Such a value is skipped and the others are kept.
    plat::String fingerprint = plat::binToHex(digest.length(), digest.data());
    try {
      ssl::SslCertificatePtr cert = ssl::SslCertificate::fromDer(value.length(), value.data());
      result.certificates.push_back(cert);
      certLog.debug("  Received certificate: subject=\"%s\", issuer=\"%s\", fingerprint=%s",
                    cert->subjectName().c_str(), cert->issuerName().c_str(), fingerprint.c_str());
    } catch (const plat::Exception& e) {
      certLog.debug("  Failed to parse certificate (fingerprint=%s): %s", fingerprint.c_str(),
                    e.str());
    }
  }
  result.dns = std::move(search.dns);
  return result;
}

void PubkeysLdapService::lookupUserKeys(const char* user, uid_t uid, AuthorizedKeys& keys,
                                        plat::DString& description) {
  // Unarmed means that the period ran out, a store parameter changed or the last reload failed.
  if (!refreshTimer.isArmed()) reload();
  // Read afresh on each look-up, so this parameter needs no callback.
  LdapUri uri(ldapCertificateUserStoreParam().c_str());
  LdapConnectionPtr conn = connection(uri);
  std::string name(user ? user : "");
  plat::DString filter;
  if (int(ldapCertificateNameMappingParam()) == 0) {
    filter.append("(&(objectClass=user)(objectCategory=person)");
    if (name.find('@') != std::string::npos) {
      filter.appendf("(userPrincipalName=%s)", ldapEscapeFilterValue(name.c_str()).c_str());
    } else {
      size_t slash = name.find('\\');
      std::string account = slash == std::string::npos ? name : name.substr(slash + 1);
      filter.appendf("(sAMAccountName=%s)", ldapEscapeFilterValue(account.c_str()).c_str());
    }
    filter.append(")");
  } else {
    // Name and number must both match, for example
    // "(&(objectClass=posixAccount)(uid=u)(uidNumber=1000))". The cast prints the uid as an
    // unsigned 32-bit number.
    filter.appendf("(&(objectClass=posixAccount)(uid=%s)(uidNumber=%lu))",
                   ldapEscapeFilterValue(name.c_str()).c_str(), (unsigned long)uint32_t(uid));
  }
  LdapCertificates found = fetchCertificates(*conn, uri.baseDn, filter.c_str(), true);
  touchConnection(conn);
  certificatesToKeys(found.certificates, keys);
  for (size_t k = 0; k < found.dns.size(); k++)
    description.appendf("%s\"%s\"", k ? ", " : "", found.dns[k].c_str());
}

void PubkeysLdapService::certificatesToKeys(const ssl::SslCertChain& certificates,
                                            AuthorizedKeys& keys) {
  auto mode = RevocationMode(int(ldapCertificateRevocationParam()));
  for (const ssl::SslCertificatePtr& cert : certificates) {
    // The try block is inside the loop, so a certificate that fails is logged and skipped while
    // the user's other certificates still become keys.
    try {
      ssl::SslTrustManager* tm = trustManager();
      if (!tm) throw plat::Exception("No trust store is loaded");
      // The chain that validation returns is what the revocation checker gets, so issuers are
      // checked along with the user's certificate.
      ssl::SslCertChain chain = tm->validate(cert, &intermediates, plat::getTime());
      if (!allowsClientAuth(*cert))
        throw plat::Exception("its extended key usage does not allow client authentication");
      if (cert->keyType() != ssl::kKeyRsa && cert->keyType() != ssl::kKeyEc) continue;
      UserKey key;
      key.setFromCertificate(*cert);
      AuthorizedKey entry;
      // The SPKI hash stays empty, so findKeys compares these keys by SHA-256.
      entry.sha256 = key.rsa ? sha256KeyHash(*key.rsa) : sha256KeyHash(*key.ec);
      entry.advertize = true;
      // With Ignore the checker stays null and verify authorises a match at once. Otherwise an
      // installed maker takes precedence over makeRevocationChecker.
      if (mode != kRevocationIgnore) {
        RevocationCheckerMaker maker = checkerMaker();
        int limit = ldapCertificateCrlLimitParam();
        if (maker)
          entry.revocationChecker.reset(maker(chain, mode, this, limit));
        else
          entry.revocationChecker = makeRevocationChecker(chain, mode, this, limit);
      }
      keys.push_back(std::move(entry));
    } catch (const plat::Exception& e) {
      ldapLog.debug("Skipping certificate (subject=\"%s\"): %s", cert->subjectName().c_str(),
                    e.str());
    }
  }
}

std::vector<std::vector<uint8_t>> PubkeysLdapService::searchLdapAttribute(const LdapUri& location,
                                                                          int timeoutSeconds) {
  // The result is a flat list of values, in which those of several attributes could not be told
  // apart.
  if (location.attributes.size() != 1)
    throw plat::Exception("An LDAP revocation location names one attribute");
  LdapConnectionPtr c = connection(location);
  LdapAttrSearch search(*c, location.baseDn.get(), location.attributes[0].c_str(), location.scope,
                        location.filter.get(), timeoutSeconds);
  touchConnection(c);
  std::vector<std::vector<uint8_t>> out;
  // Copied out because search owns the values and ends with this function.
  for (const plat::MBuf<unsigned char>& v : search.values)
    out.emplace_back(v.data(), v.data() + v.length());
  return out;
}

void PubkeysLdapService::keysFor(const char* user, uid_t uid, AuthorizedKeys& out,
                                 plat::String& source) {
  plat::DString description;
  // A failed look-up throws here and leaves source untouched.
  lookupUserKeys(user, uid, out, description);
  source = plat::String(description.c_str());
}

void PubkeysLdapService::parameterChanged(plat::ConfigParameter*, int) {
  // Marks the stores as stale without loading them here, so several changes in a row cost one
  // reload.
  refreshTimer.stop();
}

bool PubkeysLdapService::handleTimeout(plat::Timer* timer) {
  // The refresh timer has no branch: lookupUserKeys notices its end through isArmed.
  if (timer == &idleTimer) {
    ldapLog.debug("Closing idle LDAP connection");
    cached.reset();
  }
  return false;
}

}  // namespace pubKey
