/*
 * Checks a chain of certificates for revocation one link at a time, starting at the issuing end,
 * asking a certificate's OCSP responders first and its CRL locations after them. check() starts
 * the walk and the callback gets the outcome, null meaning that nothing stood against the chain.
 * The functions in between steer by the Step they return: kPass ends one certificate, kNext asks
 * for another location, kWait leaves an HTTP request running and kStop says the result is out. The
 * position is kept in members, so a reply that arrives later resumes where the request left off.
 * Verified answers go into a shared cache that is consulted before fetching.
 */
#include "libs/pubKey/LdapRevocationChecker.h"

#include <climits>
#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/ssl/OcspRequest.h"
#include "kqcore/libs/ssl/OcspResponse.h"
#include "kqcore/libs/ssl/RevocationCache.h"
#include "kqcore/libs/ssl/SslException.h"
#include "kqcore/libs/ssl/SslRevocationList.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/pubKey/LdapSettings.h"
#include "libs/pubKey/LdapUri.h"
#include "libs/pubKey/PubKeyMessages.h"
#include "libs/pubKey/RevocationSources.h"

namespace pubKey {

namespace {

plat::LogSrc revLog("RevocationChecker");

// The comma expression runs registerPubKeyMessages() during static initialisation and then yields
// 0; the constant exists only for that call.
[[maybe_unused]] const int checkerRegistered = (registerPubKeyMessages(), 0);

constexpr int kOcspResponseLimit = 16384;
// Applies to each request, not to the whole check: three silent responders can take 60 seconds
// before the CRLs get their turn.
constexpr int kOcspTimeoutMs = 20000;
// The transfer rate crlFetchTimeout() assumes when it turns a size limit into seconds.
constexpr int kBytesPerSecond = 622592;

// What a request reported while its start() was still running; see startRequest().
enum Early { kNoAnswer = 0, kCompleted = 1, kFailed = 2 };

bool isHttp(const char* url) {
  return plat::strStartsWith(url, "http://") || plat::strStartsWith(url, "https://");
}

bool isLdap(const char* url) {
  return plat::strStartsWith(url, "ldap://") || plat::strStartsWith(url, "ldaps://");
}

// Null equals only null. The comparison is exact, so host names that differ in letter case count
// as different.
bool sameText(const plat::String& a, const plat::String& b) {
  if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
  return std::strcmp(a.c_str(), b.c_str()) == 0;
}

// Fills the verb of the "Failed to %s ..." log lines: an SslException means the data arrived but
// was not accepted, anything else that it could not be obtained.
const char* failedTo(const plat::Exception& e) {
  return dynamic_cast<const ssl::SslException*>(&e) ? "process" : "fetch";
}

// Gives -1 for an exception that carries no SSL code, so callers can compare the result without
// testing the type first.
int sslCode(const plat::Exception& e) {
  const auto* ssl = dynamic_cast<const ssl::SslException*>(&e);
  return ssl ? int(ssl->code()) : -1;
}

}  // namespace

// Returns a null pointer for kRevocationIgnore, so the caller has to test the result; in that mode
// `sources` is not touched.
plat::SharedPtr<PubkeyRevocationChecker> makeRevocationChecker(const ssl::SslCertChain& chain,
                                                               uint32_t mode,
                                                               RevocationSources* sources,
                                                               int crlLimit) {
  plat::SharedPtr<PubkeyRevocationChecker> checker;
  if (mode != kRevocationIgnore)
    checker.reset(new LdapRevocationChecker(chain, mode, sources, crlLimit));
  return checker;
}

// Whole seconds, rounded down but at least 1: a limit of 20971520 bytes gives 33, and one below
// 622592 gives 1 instead of 0.
int LdapRevocationChecker::crlFetchTimeout(int crlLimit) {
  int seconds = crlLimit / kBytesPerSecond;
  return seconds < 1 ? 1 : seconds;
}

// `sources` is dereferenced here and must not be null. The initialiser of trustManager_ reads
// client_, so client_ has to stay declared before it in the class.
LdapRevocationChecker::LdapRevocationChecker(const ssl::SslCertChain& chain, uint32_t mode,
                                             RevocationSources* sources, int crlLimit)
    : chain_(chain),
      mode_(mode),
      sources_(sources),
      crlLimit_(crlLimit),
      fetchTimeout_(crlFetchTimeout(crlLimit)),
      client_(sources->revocationHttpClient()),
      trustManager_(client_ ? sources->revocationTrustManager() : nullptr) {}

LdapRevocationChecker::~LdapRevocationChecker() = default;

void LdapRevocationChecker::check(PubkeyRevocationCheckerCallback* callback) {
  callback_ = callback;
  pending_.reset();
  // The walk consumes work_, so it takes a copy and chain_ stays whole for another check().
  work_ = chain_;
  if (work_.empty()) {
    report(nullptr);
    return;
  }
  revLog.debug("[%p] Checking revocation of chain \"%s\" up to \"%s\"...", this,
               work_.front()->subjectName().c_str(), work_.back()->issuerName().c_str());
  if (!client_ || !trustManager_) {
    // The stores failed to load when this key was read: nothing to fetch
    // or trust answers with.
    revLog.debug("[%p]   No HTTP client for revocation checks", this);
    lastError_ = plat::String("the certificate stores are not loaded");
    // Without the stores the check fails in every mode that has a checker, even those that
    // tolerate missing answers.
    fail();
    return;
  }
  nextCertificate();
}

// Entered from check() and again from resumeWith() after an asynchronous pass; work_ remembers how
// far the walk got. For a chain A, B, C with C last, B is checked against C, then A against B. The
// last certificate is never checked itself, so a chain of one passes at once.
void LdapRevocationChecker::nextCertificate() {
  while (work_.size() >= 2) {
    issuer_ = work_.back();
    work_.pop_back();
    // The certificate stays in work_ because it is the issuer in the next round.
    cert_ = work_.back();
    revLog.debug("[%p]   Checking revocation of certificate \"%s\"", this,
                 cert_->subjectName().c_str());
    // Cleared for each certificate, or fail() could quote an error that belongs to the one before.
    locations_.clear();
    ocspTried_ = false;
    currentUrl_ = plat::String();
    lastError_ = plat::String();
    if (startOcsp() != Step::kPass) return;
  }
  revLog.debug("[%p]   Chain not revoked", this);
  report(nullptr);
}

LdapRevocationChecker::Step LdapRevocationChecker::startOcsp() {
  stage_ = 1;
  std::vector<plat::String> urls;
  try {
    urls = cert_->ocspResponderUrls();
  } catch (const plat::Exception& e) {
    // Counts as an attempt although nothing was asked: the certificate did try to name responders,
    // so startCrl() must not treat it as one without any revocation source.
    ocspTried_ = true;
    bool abort = mode_ == kRevocationEnforceOcsp;
    revLog.debug("[%p]   Bad authorityInfoAccess, %s (%s)", this, e.str(),
                 abort ? "aborting" : "skipping OCSP");
    if (abort) return report(&e);
  }
  if (urls.empty()) return startCrl();
  ocspTried_ = true;
  locations_.assign(urls.begin(), urls.end());
  return nextOcsp();
}

// Takes locations from the front until one settles the matter or has to be waited for. Later calls
// continue with what is left in locations_, so no responder is asked twice for one listing.
LdapRevocationChecker::Step LdapRevocationChecker::nextOcsp() {
  while (!locations_.empty()) {
    currentUrl_ = locations_.front();
    locations_.pop_front();
    const char* url = currentUrl_.c_str();
    try {
      // The cache is asked before the scheme is tested, so a cached answer counts whatever its URL
      // looks like.
      if (ssl::OcspResponse* cached =
              sources_->revocationCache().findOcspResponse(*cert_, *issuer_, url)) {
        revLog.debug("[%p]     Using cached OCSP response: %s", this, url);
        Step step = evaluateOcsp(*cached);
        if (step == Step::kNext) continue;
        return step;
      }
      if (!isHttp(url)) {
        revLog.debug("[%p]     Skipping unsupported OCSP responder: %s", this, url);
        continue;
      }
      revLog.debug("[%p]     Trying OCSP responder: %s", this, url);
      std::unique_ptr<ssl::OcspRequest> ocsp = ssl::OcspRequest::create(*cert_, *issuer_);
      // Kept in a member because the request object is gone by the time ocspReply() verifies the
      // answer against it.
      nonce_ = ocsp->nonce;
      std::unique_ptr<http::HttpRequest> request(client_->createRequest("POST", url));
      request->setBody("application/ocsp-request", ocsp->der);
      request->setMaxResponseSize(kOcspResponseLimit);
      request->setTimeout(kOcspTimeoutMs);
      Step step = startRequest(request.release());
      if (step == Step::kNext) continue;
      return step;
    } catch (const plat::Exception& e) {
      // A failure here costs only this responder: the text is kept for fail() and the loop goes
      // on.
      revLog.debug("[%p]     Failed to %s OCSP response: %s", this, failedTo(e), e.str());
      lastError_ = plat::String(e.str());
      pending_.reset();
    }
  }
  bool abort = mode_ == kRevocationEnforceOcsp;
  revLog.debug("[%p]     Ran out of OCSP responders to try (%s)", this,
               abort ? "aborting" : "trying CRLs");
  if (abort) return fail();
  return startCrl();
}

LdapRevocationChecker::Step LdapRevocationChecker::ocspReply() {
  // The body is taken before the request is released, since pending_ is the way to reach it.
  plat::SharedPtr<plat::MBuf<unsigned char>> body = pending_->responseBody();
  pending_.reset();
  plat::SharedPtr<ssl::OcspResponse> response;
  try {
    if (!body || body->empty()) throw plat::Exception("empty response");
    response.reset(ssl::OcspResponse::create(body->length(), body->data()).release());
    response->strongProfile = trustManager_->strongProfile;
    response->checkResponseStatus();
    response->verify(*issuer_, nonce_, ssl::verifyClockNow());
    // Only a response that passed verify() is stored. It is stored before its certificate status
    // is looked at, so an 'Unknown' answer is cached as well.
    sources_->revocationCache().addOcspResponse(*cert_, *issuer_, currentUrl_.c_str(), response);
  } catch (const plat::Exception& e) {
    revLog.debug("[%p]     Failed to process %s: %s", this, "OCSP response", e.str());
    lastError_ = plat::String(e.str());
    return nextOcsp();
  }
  Step step = evaluateOcsp(*response);
  return step == Step::kNext ? nextOcsp() : step;
}

LdapRevocationChecker::Step LdapRevocationChecker::evaluateOcsp(ssl::OcspResponse& response) {
  try {
    response.checkCertStatus(*cert_, *issuer_, ssl::verifyClockNow());
  } catch (const plat::Exception& e) {
    // Only kOcspWrongResponder sends the search on to another responder. Any other error is final
    // and is reported in every mode, because an answer was obtained and it was not good.
    if (sslCode(e) != ssl::kOcspWrongResponder) return verdict(&e);
    revLog.debug("[%p]     OCSP responder returned 'Unknown' status", this);
    lastError_ = plat::String(e.str());
    return Step::kNext;
  }
  return verdict(nullptr);
}

LdapRevocationChecker::Step LdapRevocationChecker::verdict(const plat::Exception* error) {
  if (!error) {
    revLog.debug("[%p]     Certificate not revoked", this);
    return Step::kPass;
  }
  if (sslCode(*error) == ssl::kCertRevoked) {
    revLog.debug("[%p]     Certificate revoked (\"%s\")", this, cert_->subjectName().c_str());
    // Replaces the SSL error with the message meant for the user. The object lives on this stack
    // frame, so the callback may use the pointer only during the call.
    kqauth::AuthFailure revoked(pubKeyText("pubKey_auth_cert_revoked"));
    return report(&revoked);
  }
  revLog.debug("[%p]     Failed to check certificate revocation (\"%s\"): %s", this,
               cert_->subjectName().c_str(), error->str());
  return report(error);
}

LdapRevocationChecker::Step LdapRevocationChecker::startCrl() {
  stage_ = 0;
  locations_.clear();
  std::vector<plat::String> urls;
  try {
    urls = cert_->crlDistributionPoints();
  } catch (const plat::Exception& e) {
    // Modes are compared by numeric order here and below, so the order of the mode constants is
    // part of the logic.
    bool abort = mode_ <= kRevocationEnforce;
    revLog.debug("[%p]   Bad cRLDistributionPoints, %s (%s)", this, e.str(),
                 abort ? "aborting" : "skipping");
    if (abort) return report(&e);
  }
  if (urls.empty()) {
    // A certificate that names neither responders nor CRLs passes even in the enforcing modes. If
    // OCSP was attempted without a usable answer, having no CRL to fall back on is a failure
    // unless the mode is kRevocationCheckIfAvailable or above.
    if (!ocspTried_ || mode_ >= kRevocationCheckIfAvailable) return Step::kPass;
    return fail();
  }
  locations_.assign(urls.begin(), urls.end());
  return nextCrl();
}

// Works like nextOcsp(), except that the first CRL accepted decides: its verdict is final and the
// remaining locations are not read.
LdapRevocationChecker::Step LdapRevocationChecker::nextCrl() {
  while (!locations_.empty()) {
    currentUrl_ = locations_.front();
    locations_.pop_front();
    const char* url = currentUrl_.c_str();
    plat::SharedPtr<ssl::SslRevocationList> crl;
    try {
      if (ssl::SslRevocationList* cached = sources_->revocationCache().findCrl(*issuer_, url)) {
        revLog.debug("[%p]     Using cached CRL: %s", this, url);
        return evaluateCrl(*cached);
      }
      if (isHttp(url)) {
        revLog.debug("[%p]     Trying CRL: %s", this, url);
        std::unique_ptr<http::HttpRequest> request(client_->createRequest("GET", url));
        request->setMaxResponseSize(crlLimit_);
        // Multiplied as long long and capped, so the conversion to milliseconds cannot overflow an
        // int.
        long long ms = (long long)fetchTimeout_ * 1000;
        request->setTimeout(ms > INT_MAX ? INT_MAX : int(ms));
        Step step = startRequest(request.release());
        if (step == Step::kNext) continue;
        return step;
      }
      if (!isLdap(url)) {
        revLog.debug("[%p]     Skipping unsupported CRL: %s", this, url);
        continue;
      }
      revLog.debug("[%p]     Trying CRL: %s", this, url);
      // The LDAP search delivers its result within the call, so this path never returns kWait.
      crl = fetchLdapCrl(url);
    } catch (const plat::Exception& e) {
      revLog.debug("[%p]     Failed to %s CRL: %s", this, failedTo(e), e.str());
      lastError_ = plat::String(e.str());
      pending_.reset();
      continue;
    }
    return evaluateCrl(*crl);
  }
  bool abort = mode_ <= kRevocationEnforce;
  revLog.debug("[%p]     Ran out of CRLs to try (%s)", this, abort ? "aborting" : "skipping");
  if (abort) return fail();
  return Step::kPass;
}

LdapRevocationChecker::Step LdapRevocationChecker::crlReply() {
  plat::SharedPtr<plat::MBuf<unsigned char>> body = pending_->responseBody();
  pending_.reset();
  plat::SharedPtr<ssl::SslRevocationList> crl;
  try {
    if (!body || body->empty()) throw plat::Exception("empty response");
    crl = acceptCrl(body->data(), body->length());
  } catch (const plat::Exception& e) {
    revLog.debug("[%p]     Failed to process %s: %s", this, "CRL", e.str());
    lastError_ = plat::String(e.str());
    return nextCrl();
  }
  return evaluateCrl(*crl);
}

// Shared by the HTTP and LDAP paths. The signature check against issuer_ comes before caching, so
// a CRL that fails it is not stored. The cache key is currentUrl_, which must still name the
// location the data came from.
plat::SharedPtr<ssl::SslRevocationList> LdapRevocationChecker::acceptCrl(const uint8_t* data,
                                                                         int length) {
  plat::SharedPtr<ssl::SslRevocationList> crl(
      ssl::SslRevocationList::create(length, data).release());
  crl->strongProfile = trustManager_->strongProfile;
  crl->verify(*issuer_);
  sources_->revocationCache().addCrl(*issuer_, currentUrl_.c_str(), crl);
  return crl;
}

plat::SharedPtr<ssl::SslRevocationList> LdapRevocationChecker::fetchLdapCrl(const char* url) {
  LdapUri location(url);
  if (location.baseDn.isNull()) throw plat::Exception("Distinguished name missing");
  if (location.attributes.size() != 1) throw plat::Exception("One attribute name required");
  plat::String storeText = ldapCertificateUserStoreParam().getValue();
  if (!storeText.empty()) {
    LdapUri store(storeText.c_str());
    if (location.hostName.isNull()) {
      location.scheme = store.scheme;
      location.host = store.host;
      location.hostName = store.hostName;
      location.port = store.port;
    }
    // Only the store's own server gets the store's bind.
    if (sameText(location.scheme, store.scheme) && sameText(location.hostName, store.hostName) &&
        location.port == store.port) {
      location.user = store.user;
      location.password = store.password;
    }
  }
  std::vector<std::vector<uint8_t>> values = sources_->searchLdapAttribute(location, fetchTimeout_);
  if (values.empty() || values.front().empty()) throw plat::Exception("LDAP search returned empty");
  return acceptCrl(values.front().data(), int(values.front().size()));
}

LdapRevocationChecker::Step LdapRevocationChecker::evaluateCrl(ssl::SslRevocationList& crl) {
  try {
    crl.checkCertificate(*cert_);
  } catch (const plat::Exception& e) {
    return verdict(&e);
  }
  return verdict(nullptr);
}

// Takes ownership of `request`. start() may call back before it returns; such a reply is only
// recorded and is handled here afterwards, so the request is not released while its start() is
// still running and the caller gets the resulting Step directly.
LdapRevocationChecker::Step LdapRevocationChecker::startRequest(http::HttpRequest* request) {
  pending_.reset(request);
  starting_ = true;
  early_ = kNoAnswer;
  request->start(this);
  starting_ = false;
  if (early_ == kNoAnswer) return Step::kWait;
  return afterReply(early_ == kCompleted, earlyError_.c_str());
}

bool LdapRevocationChecker::acceptStatus(http::HttpRequest*, int status) {
  return status >= 200 && status <= 299;
}

void LdapRevocationChecker::requestComplete(http::HttpRequest*) {
  if (starting_) {
    early_ = kCompleted;
    return;
  }
  resumeWith(afterReply(true, nullptr));
}

void LdapRevocationChecker::requestFailed(http::HttpRequest*, const plat::Exception& error) {
  if (starting_) {
    early_ = kFailed;
    earlyError_ = plat::String(error.str());
    return;
  }
  resumeWith(afterReply(false, error.str()));
}

// stage_ is 1 while responders are being asked and 0 for CRLs; it routes the reply to the matching
// search.
LdapRevocationChecker::Step LdapRevocationChecker::afterReply(bool complete,
                                                              const char* errorText) {
  if (complete) return stage_ == 1 ? ocspReply() : crlReply();
  return failedFetch(errorText);
}

LdapRevocationChecker::Step LdapRevocationChecker::failedFetch(const char* text) {
  revLog.debug("[%p]     Failed to fetch %s: %s", this, what(), text);
  // The text is copied first: it may belong to the request released next, or be earlyError_, which
  // a following request can overwrite.
  lastError_ = plat::String(text);
  pending_.reset();
  return stage_ == 1 ? nextOcsp() : nextCrl();
}

// Only a pass needs action here: after kWait another request is running, and after kStop the
// callback has had its result.
void LdapRevocationChecker::resumeWith(Step step) {
  if (step == Step::kPass) nextCertificate();
}

// Reports that no source gave a usable answer, as opposed to a bad verdict, and adds the last
// recorded error if there is one.
LdapRevocationChecker::Step LdapRevocationChecker::fail() {
  ssl::SslException error(ssl::kRevocationNotFetched);
  if (!lastError_.empty()) error.appendf(". Last error: %s", lastError_.c_str());
  return report(&error);
}

LdapRevocationChecker::Step LdapRevocationChecker::report(const plat::Exception* error) {
  // callback_ is cleared before the call, so a result is delivered at most once per check() and a
  // new check() started inside the callback keeps its own. No member is used after the callback,
  // here or in the callers that hand kStop back; keep it that way.
  PubkeyRevocationCheckerCallback* callback = callback_;
  callback_ = nullptr;
  pending_.reset();
  if (callback) callback->revocationResult(error);
  return Step::kStop;
}

}  // namespace pubKey
