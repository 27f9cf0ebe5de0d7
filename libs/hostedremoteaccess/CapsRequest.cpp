/*
 * Carries a capability request from its first address to one outcome. start() uses the address
 * recorded in the shared CapsClient or asks the URL source for one, and send() makes the HTTP
 * exchange. Its answer or failure then leads to a wait, a new node, a redirect or finish(), which
 * tells the credential provider and then the owner. Errors met while sending go through a
 * zero-delay timer, so they do not reach the owner inside start(). CapsOp builds on this and turns
 * an accepted body into a JSON object.
 */
#include "libs/hostedremoteaccess/CapsRequest.h"

#include <climits>
#include <cstring>

#include "kqcore/base/http/HttpDate.h"
#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hostedremoteaccess/CapsClient.h"
#include "libs/hostedremoteaccess/CodeText.h"

namespace hostedremoteaccess {

const char* const kCodeCapsObsolete = "CAPSObsolete";
const char* const kCodeCapsBadRedirect = "CAPSBadRedirect";
const char* const kCodeCapsNoCreds = "CAPSNoCreds";
const char* const kCodeCapsLimitReached = "CAPSLimitReached";

plat::IntParameter& hostedCapsMaxAttemptsParam() {
  static plat::IntParameter param("_HostedCapsMaxAttempts", "", 6, false, nullptr, 1, INT_MAX);
  return param;
}

namespace {

plat::LogSrc vlog("CapsRequest");

// Calling the function here creates the parameter during static initialization, not at the first
// request that needs it.
[[maybe_unused]] const plat::IntParameter& registeredMaxAttempts = hostedCapsMaxAttemptsParam();

const char* const kHttpsPrefix = "https://";
// Waits are counted over the whole life of the request, across nodes, while the redirect count
// starts again with each new node.
const int kMaxRetryAfter = 11;
const int kMaxRedirects = 5;
const int kNewNodeDelayMs = 100;

// Changed only in hold and take, so every exchange must enter and leave request_ through them.
int inFlight = 0;

const CodeText capsTexts[] = {
    {kCodeCapsObsolete, "Software update required"},
    {kCodeCapsBadRedirect, "Bad redirect"},
    {kCodeCapsNoCreds, "Credentials required but not available"},
    {kCodeCapsLimitReached, "Connection limit reached"},
};

bool codeIs(const hosted::HostedException& e, const char* code) {
  return std::strcmp(e.code(), code) == 0;
}

// The host (lower case) and port an https URL names; false when it names
// none.
bool serviceOf(const char* url, plat::String& host, int& port) {
  try {
    io::EndpointUri uri;
    uri.parse(url);
    io::parseEndpoint(uri.host, host, &port, 443, 0);
  } catch (const plat::Exception&) {
    return false;
  }
  plat::strToLowerAscii(host);
  return true;
}

// A 402 for too many connections names the limit in its first error code.
bool limitReached(const plat::MBuf<unsigned char>& body, const char* contentType) {
  try {
    auto v = plat::JsonValue::parse(body.data(), body.length(), contentType);
    const plat::JsonArray* errors = v->asObject().getOptionalArray("errors");
    if (!errors) return false;
    for (const auto& e : errors->elements()) {
      auto* o = dynamic_cast<plat::JsonObject*>(e.get());
      auto code = o ? o->getOptional("code") : plat::SharedPtr<plat::JsonValue>();
      auto* text = code ? dynamic_cast<plat::JsonString*>(code.get()) : nullptr;
      // The first code that is a string decides, whatever follows it. With the codes 7, "Other"
      // and "ConcurrentConnectionLimitReached", the number is skipped and "Other" makes the result
      // false.
      if (text) return std::strcmp(text->c_str(), "ConcurrentConnectionLimitReached") == 0;
    }
  } catch (const plat::Exception&) {
  }
  return false;
}

}  // namespace

CapsException::CapsException(const char* code)
    : hosted::HostedException(kApplication, code, findCodeText(capsTexts, code)) {}

bool CapsRequest::DummyCapsCredProvider::getBasicCredentials(plat::String& u, plat::String& p) {
  if (user.isNull() || password.isNull()) return false;
  u = user;
  p = password;
  return true;
}

CapsRequest::CapsRequest(CapsClient& caps, unsigned capsKey, const char* path,
                         CapsRequestCallback* cb, const char* method,
                         const plat::MBuf<unsigned char>& body)
    : caps_(caps),
      capsKey_(capsKey),
      path_(path),
      method_(method),
      body_(body),
      callback_(cb),
      credPdr_(nullptr),
      dummy_(&caps),
      requireCreds_(false),
      bootstrapInfo_(caps.sources().create(CapsClient::keyName(capsKey), this)),
      retryTimer_(this),
      credTimer_(this) {}

// The provider's capsClient must be set, as it is dereferenced before this body runs.
CapsRequest::CapsRequest(CapsCredProvider& creds, unsigned capsKey, const char* path,
                         CapsRequestCallback* cb, bool requireCreds, const char* method,
                         const plat::MBuf<unsigned char>& body)
    : CapsRequest(*creds.capsClient, capsKey, path, cb, method, body) {
  credPdr_ = &creds;
  requireCreds_ = requireCreds;
}

CapsRequest::~CapsRequest() {
  // Destroying request_ alone would leave the exchange counted as in flight.
  take();
}

int CapsRequest::exchangesInFlight() noexcept {
  return inFlight;
}

void CapsRequest::hold(std::unique_ptr<hosted::HostedRequest> request) {
  take();
  request_ = std::move(request);
  if (request_) inFlight++;
}

std::unique_ptr<hosted::HostedRequest> CapsRequest::take() {
  // Counted down before the move, which leaves request_ null. A caller that ignores the result
  // destroys the exchange on the spot.
  if (request_) inFlight--;
  return std::move(request_);
}

void CapsRequest::setBasicCredentials(const char* user, const char* password) {
  PLAT_ASSERT(!credPdr_);
  dummy_.user = plat::String(user);
  dummy_.password = plat::String(password);
  credPdr_ = &dummy_;
  // If either string is null, getBasicCredentials returns false and the request ends with
  // "CAPSNoCreds" instead of going out without credentials.
  requireCreds_ = true;
}

void CapsRequest::start() {
  nodeAttempt_ = 1;
  if (const char* url = caps_.getUrl(capsKey_)) {
    baseUrl_ = plat::String(url);
    // The recorded address does not come from this source, so the source must be told of it or it
    // could offer the same node again after a failure.
    bootstrapInfo_->addTried(url);
    send(plat::String::format("%s%s", baseUrl_.c_str(), path_.c_str()));
  } else {
    bootstrapInfo_->fetch(nullptr, 0);
  }
}

const char* CapsRequest::getResponseHeader(const char* name) const {
  return http::findHeader(responseHeaders_, name);
}

void CapsRequest::bootstrapInfoReady(const char* url) {
  try {
    io::EndpointUri uri;
    uri.parse(url);
    // Credentials go only to a URL that names https as it is written.
    if (!plat::strStartsWith(url, kHttpsPrefix))
      throw plat::ExceptionFmt("Illegal service scheme '%s'", uri.scheme.c_str());
    plat::String host;
    int port = 0;
    // Parsed only to reject a malformed host or port; the results are not used.
    io::parseEndpoint(uri.host, host, &port, 443, 0);
  } catch (const plat::Exception& e) {
    hosted::HostedException error(hosted::HostedException::kBootstrap, hosted::kCodeGeneralError,
                                  e.str());
    // An unusable address costs no node attempt: nodeAttempt_ stays as it is and the next address
    // is asked for at once.
    bootstrapInfo_->fetch(&error, 0);
    return;
  }
  baseUrl_ = plat::String(url);
  // Recorded before the node has answered; retryNewNode forgets it again if the node fails.
  caps_.recordUrl(capsKey_, url, unsigned(bootstrapInfo_->maxBackoffSecs()));
  send(plat::String::format("%s%s", baseUrl_.c_str(), path_.c_str()));
}

void CapsRequest::bootstrapInfoFailed(const hosted::HostedException& error) {
  finish(false, error);
}

void CapsRequest::send(const char* url) {
  lastUrl_ = plat::String(url);
  take();
  try {
    hold(std::make_unique<hosted::HostedRequest>(
        caps_.hostedClient(), url, this, *caps_.hostedClient().context(), false, method_, body_,
        "application/json", hosted::HostedException::kApplication));
  } catch (const plat::Exception& e) {
    failLater(hosted::HostedException(hosted::HostedException::kApplication, e, nullptr));
    return;
  }
  // Decided anew for each exchange, since the provider may have credentials at one time and none
  // at another. finish notifies the provider only if this is set.
  usedCreds_ = false;
  if (credPdr_) {
    // Redirects and service addresses are checked before this; a URL that
    // still is not https ends the request instead of leaking credentials.
    if (!plat::strStartsWith(url, kHttpsPrefix)) {
      take();
      failLater(CapsException(kCodeCapsBadRedirect));
      return;
    }
    usedCreds_ = true;
    plat::String token, user, password;
    // A bearer token takes precedence, and user and password are asked for only without one. With
    // neither, the request goes out bare unless credentials are required.
    if (credPdr_->getBearerToken(token)) {
      plat::SecureString value(plat::String::format("Bearer %s", token.c_str()));
      request_->setHeader("Authorization", value);
    } else if (credPdr_->getBasicCredentials(user, password)) {
      request_->setBasicCredentials(user, password);
    } else {
      usedCreds_ = false;
      if (requireCreds_) {
        take();
        failLater(CapsException(kCodeCapsNoCreds));
        return;
      }
    }
  }
  request_->start();
}

void CapsRequest::failLater(const hosted::HostedException& error) {
  // The timer outlives the caller's frame, so the error is copied and kept until handleTimeout
  // reports it.
  pendingError_ = std::make_unique<hosted::HostedException>(error);
  credTimer_.start(0);
}

void CapsRequest::retryNewNode(const hosted::HostedException& error) {
  vlog.debug("Retrying request for %s with a new node, request failed: %s", path_.c_str(),
             error.str());
  // The attempt count goes up before the address is known. The recorded address is dropped so that
  // other requests do not start at the failing node, and the error goes to the source, which
  // reports it if no address is left.
  nodeAttempt_++;
  redirectCount_ = 0;
  caps_.forgetUrl(capsKey_);
  bootstrapInfo_->fetch(&error, kNewNodeDelayMs);
}

// Gives the wait in milliseconds, or -1 when the header is absent or unreadable. The value is
// either whole seconds or an HTTP date: "120" gives 120000, and a date already past gives 0.
int CapsRequest::retryAfterMs() const {
  const char* value = getResponseHeader("Retry-After");
  if (!value) return -1;
  const char* p = value;
  while (*p >= '0' && *p <= '9') p++;
  if (p != value && *p == '\0') {
    long long n = 0;
    for (p = value; *p; p++) {
      n = n * 10 + (*p - '0');
      // 2147483 seconds is the most whose milliseconds fit an int (2147483000), so anything longer
      // becomes INT_MAX. Leaving here also keeps n from overflowing on a long row of digits.
      if (n >= 2147484) return INT_MAX;
    }
    return int(n * 1000);
  }
  plat::Time date;
  if (!http::parseHttpDate(date, value)) return -1;
  // The offset moves the service's date onto this computer's clock. If the service runs 10 seconds
  // ahead, the offset is -10 seconds, and a date 40 seconds past our time leaves a wait of 30.
  plat::Time left = date + clockOffset_ - plat::getTime();
  if (left <= 0) return 0;
  // Rounded up, so that the request does not go again before the date given.
  plat::Time ms = (left + plat::kTimeUnitsPerMs - 1) / plat::kTimeUnitsPerMs;
  return ms > INT_MAX ? INT_MAX : int(ms);
}

bool CapsRequest::followRedirect() {
  // From here on, false makes the caller end the request with "CAPSBadRedirect", while true means
  // that send has taken over and the caller must do nothing more.
  const char* location = getResponseHeader("Location");
  if (!location) {
    vlog.error("Redirect missing Location header");
    return false;
  }
  // Five redirects are followed for one node and the sixth is refused, which also ends a loop
  // between two addresses.
  if (redirectCount_ >= kMaxRedirects) {
    vlog.error("Too many redirects");
    return false;
  }
  io::EndpointUri uri;
  try {
    uri.parse(location);
  } catch (const plat::Exception& e) {
    vlog.error("Redirect error: %s", e.str());
    return false;
  }
  // A location without a scheme passes, because it is appended to baseUrl_ and takes its scheme
  // from there.
  if (credPdr_ && !uri.scheme.isNull() && !plat::strStartsWith(location, kHttpsPrefix)) {
    vlog.error("Redirect not secure");
    return false;
  }
  // Copied first: the next send replaces the headers' owner.
  plat::String target = uri.scheme.isNull()
                            ? plat::String::format("%s%s", baseUrl_.c_str(), location)
                            : plat::String(location);
  if (credPdr_) {
    // The credentials go again only to the server they went to.
    plat::String host, fromHost;
    int port = 0, fromPort = 0;
    if (!serviceOf(target, host, port) || !serviceOf(lastUrl_, fromHost, fromPort) ||
        host != fromHost || port != fromPort) {
      vlog.error("Redirect to another server");
      return false;
    }
  }
  vlog.debug("Following redirect to %s", location);
  redirectCount_++;
  send(target);
  return true;
}

void CapsRequest::requestComplete(hosted::HostedRequest* request,
                                  const plat::MBuf<unsigned char>& body, const char* contentType) {
  int status = request->httpRequest().status();
  http::HttpError httpError(status);
  // Built for every status, even 200, because the decisions below compare its code and finish
  // passes it on.
  hosted::HostedException error(hosted::HostedException::kApplication, httpError, httpError.str());
  // The exchange stays alive in done until its headers, body and content type have been copied.
  std::unique_ptr<hosted::HostedRequest> done = take();
  responseHeaders_ = done->httpRequest().responseHeaders();
  plat::MBuf<unsigned char> received(body);
  plat::String type(contentType);
  done.reset();

  clockOffset_ = 0;
  plat::Time date;
  if (const char* dateText = getResponseHeader("Date")) {
    if (http::parseHttpDate(date, dateText)) {
      plat::Time now = plat::getTime();
      // The "Date" header has whole seconds only, so the local time is cut to the second before
      // the two are compared. Without a readable date the offset stays 0 and the clocks are taken
      // to agree.
      clockOffset_ = now - now % plat::kTimeUnitsPerSec - date;
    }
  }

  bool waitAsked = codeIs(error, "HTTPTooManyRequests") || codeIs(error, "HTTPServiceUnavailable");
  // Without a usable "Retry-After", or after 11 waits, a 503 goes on to the new-node check below
  // and a 429 is left to the owner's acceptStatus.
  if (waitAsked && retryAfterCount_ < kMaxRetryAfter) {
    int delay = retryAfterMs();
    if (delay >= 0) {
      vlog.debug("Retrying request for %s in %dms", path_.c_str(), delay);
      retryAfterCount_++;
      retryTimer_.start(delay);
      // Called last, with the timer already running, because the owner may delete this request
      // from inside it.
      callback_->requestRetrying(delay);
      return;
    }
  }
  bool nodeFailing =
      codeIs(error, "HTTPInternalServerError") || codeIs(error, "HTTPServiceUnavailable");
  // nodeAttempt_ starts at 1, so a limit of 6 allows five further nodes after the first, and a
  // limit of 1 allows none.
  if (nodeFailing && nodeAttempt_ < hostedCapsMaxAttemptsParam()) {
    retryNewNode(error);
    return;
  }
  // Success here means only that an answer came. A 404 also gets to finish as a success, where
  // acceptStatus decides and a refusal reports the HTTP error built above.
  bool success = true;
  // These two redirects keep the method and body, and send repeats both. Other redirect statuses
  // are left to acceptStatus.
  if (codeIs(error, "HTTPTemporaryRedirect") || codeIs(error, "HTTPPermanentRedirect")) {
    if (followRedirect()) return;
    error = CapsException(kCodeCapsBadRedirect);
    success = false;
  } else if (codeIs(error, "HTTPPaymentRequired")) {
    // A 402 whose body cannot be parsed, or holds no such code, is reported as "CAPSObsolete".
    error = CapsException(limitReached(received, type) ? kCodeCapsLimitReached : kCodeCapsObsolete);
    success = false;
  }
  // Stored only for an answer that ends the request; one that led to a wait, a new node or a
  // followed redirect leaves both members as they were.
  responseBody_ = std::move(received);
  status_ = status;
  finish(success, error);
}

void CapsRequest::requestFailed(hosted::HostedRequest*, const plat::Exception& cause) {
  std::unique_ptr<hosted::HostedRequest> done = take();
  auto* hostedCause = dynamic_cast<const hosted::HostedException*>(&cause);
  // A hosted error is rewrapped with kind Application, and any other exception is wrapped as one,
  // so the owner gets a single type. This is done before the exchange that reported the cause is
  // destroyed.
  hosted::HostedException error =
      hostedCause ? hosted::HostedException(hosted::HostedException::kApplication, *hostedCause)
                  : hosted::HostedException(hosted::HostedException::kApplication, cause, nullptr);
  done.reset();
  // Another node would be reached through the same proxy, so these refusals end the request and
  // use up no further attempts.
  static const char* const proxyRefusals[] = {"AuthenticationUnsupported", "BadProtocol",
                                              "ConnectDenied", "AuthenticationFailed",
                                              "AuthenticationRequired"};
  bool refusedByProxy = false;
  for (const char* r : proxyRefusals) refusedByProxy |= std::strcmp(error.proxyReason(), r) == 0;
  if (!refusedByProxy && codeIs(error, hosted::kCodeNetwork) &&
      nodeAttempt_ < hostedCapsMaxAttemptsParam()) {
    retryNewNode(error);
    return;
  }
  finish(false, error);
}

bool CapsRequest::handleTimeout(plat::Timer* timer) {
  if (timer == &retryTimer_) {
    // A copy is passed because send assigns lastUrl_ and goes on reading its argument. After a
    // redirect this is the redirect's target, not the first address.
    send(plat::String(lastUrl_));
  } else if (pendingError_) {
    // Moved to the stack first, since the owner may delete this request inside finish.
    hosted::HostedException error(*pendingError_);
    pendingError_.reset();
    finish(false, error);
  }
  return false;
}

void CapsRequest::finish(bool success, const hosted::HostedException& error) {
  // The provider hears before the owner, whose callback may delete this request; no member may be
  // used after that callback.
  if (usedCreds_) {
    if (success)
      credPdr_->notifySuccess(this, error);
    else
      credPdr_->notifyFailure(this, error);
  }
  if (success && callback_->acceptStatus(this, status_)) {
    // Copied out of the response headers so that the text outlives this request if the owner
    // deletes it in the callback.
    plat::String type(getResponseHeader("Content-Type"));
    callback_->requestComplete(this, std::move(responseBody_), type);
  } else {
    callback_->requestFailed(this, error);
  }
}

// ---- CapsOp ----

CapsOp::~CapsOp() = default;

void CapsOp::startRequest(const char* path, unsigned capsKey, const char* method,
                          bool requireCreds) {
  // Stored before start, so request_ already names the new request when its callbacks arrive. No
  // body is sent.
  request_ = std::make_unique<CapsRequest>(creds_, capsKey, path, this, requireCreds, method,
                                           plat::MBuf<unsigned char>());
  request_->start();
}

void CapsOp::requestComplete(CapsRequest* request, plat::MBuf<unsigned char>&& body,
                             const char* contentType) {
  // Keeps the finished request alive until processing ends, even if a subclass calls startRequest
  // meanwhile; the body being read belongs to it.
  std::unique_ptr<CapsRequest> done = std::move(request_);
  try {
    processBody(request, body, contentType);
  } catch (const plat::Exception& e) {
    // An exception from processing, jsonReceived included, becomes a failure of the operation and
    // does not escape into the event loop.
    requestFailed(request, hosted::HostedException(hosted::HostedException::kApplication,
                                                   hosted::kCodeGeneralError, e.str()));
  }
}

void CapsOp::processBody(CapsRequest* request, const plat::MBuf<unsigned char>& body,
                         const char* contentType) {
  plat::SharedPtr<plat::JsonObject> object;
  try {
    object = plat::jsonAsObject(plat::JsonValue::parse(body.data(), body.length(), contentType));
  } catch (const plat::Exception& e) {
    requestFailed(request, hosted::HostedException(hosted::HostedException::kApplication,
                                                   hosted::kCodeJson, e.str()));
    return;
  }
  // Called outside the try block, so that an exception from a subclass is not reported as bad
  // JSON.
  jsonReceived(request, *object);
}

}  // namespace hostedremoteaccess
