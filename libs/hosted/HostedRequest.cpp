#include "libs/hosted/HostedRequest.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Uuid.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedFormat.h"
#include "libs/hosted/HostedRequestContext.h"

namespace hosted {

const char* const kHeaderBusinessOperationId = "Korvane-Business-Operation-ID";
const char* const kHeaderActionId = "Korvane-API-Action-ID";
const char* const kCodeInsecureUrl = "InsecureUrl";

plat::IntParameter& hostedRequestTimeoutParam() {
  static plat::IntParameter param("HostedRequestTimeout",
                                  "The timeout for requests to Korvane services (in seconds).", 15,
                                  true, nullptr, 0, 2147483647);
  return param;
}

plat::IntParameter& hostedRequestDumpParam() {
  static plat::IntParameter param(
      "_HostedRequestDump", "Log cloud requests: 1 those with a body, 2 every one with its headers",
      0, false, nullptr, 0, 2147483647);
  return param;
}

namespace {

plat::LogSrc vlog("HostedRequest");

// Registers the parameters at start-up so that they are listed and settable.
[[maybe_unused]] const plat::IntParameter& registeredTimeout = hostedRequestTimeoutParam();
[[maybe_unused]] const plat::IntParameter& registeredDump = hostedRequestDumpParam();

const char* const kHttpsPrefix = "https://";

bool isCredentialHeader(const char* name) {
  return strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0;
}

// The dump of one message after its title line: the headers at level 2
// (credentials only by their length) and the body as `format` shows it.
void dumpMessage(int level, const http::HttpHeaderMap& headers,
                 const plat::MBuf<unsigned char>& body, const char* contentType,
                 HostedFormatCallback* format) {
  if (level >= 2) {
    for (const auto& [name, value] : headers) {
      if (isCredentialHeader(name))
        vlog.info("%s: %s", name.c_str(), hiddenSecretText(value.length()).c_str());
      else
        vlog.info("%s: %s", name.c_str(), value.c_str());
    }
  }
  if (body.length() == 0 || !format) return;
  plat::String text = format->format(contentType, body);
  const char* line = text.c_str();
  while (*line) {
    const char* end = std::strchr(line, '\n');
    int length = end ? int(end - line) : int(std::strlen(line));
    vlog.log(plat::LogSrc::kInfo, "%.*s", length, line);
    line += length;
    if (*line) line++;
  }
}

}  // namespace

int HostedRequest::requestTimeoutMs(int seconds) {
  if (seconds >= INT_MAX / 1000 + 1) return INT_MAX;
  return seconds < 0 ? 0 : seconds * 1000;
}

int HostedRequest::longPollTimeoutMs(int pollMs) {
  long long p = pollMs < 0 ? 0 : pollMs;
  long long margin = p / 4 < 15000 ? p / 4 : 15000;
  long long total = p + margin + 15000;
  return total > INT_MAX ? INT_MAX : int(total);
}

HostedRequest::HostedRequest(HostedClient& client, const char* url, HostedRequestCallback* callback,
                             const HostedRequestContext& context, bool authenticate,
                             const char* method, const plat::MBuf<unsigned char>& body,
                             const char* contentType, HostedException::Kind errorKind)
    : http_(client.httpClientFor(url).createRequest(method, url)),
      format_(client.formatCallback()),
      callback_(callback),
      url_(url),
      errorKind_(errorKind),
      authenticated_(authenticate),
      refusal_(this) {
  if (body.length() > 0) http_->setBody(contentType, body);
  http_->setTimeout(requestTimeoutMs(hostedRequestTimeoutParam()));
  HostedRequestContext::Credentials who = context.requestCredentials();
  // Credentials are never even put on a request that would carry them in
  // the clear; start() refuses it.
  if (authenticate && plat::strStartsWith(url_, kHttpsPrefix)) {
    if (who.principalToken) {
      plat::SecureString value(plat::String::format("Bearer %s", who.principalToken));
      if (who.principalPassword) {
        plat::SecureString encoded(
            plat::base64Encode(int(std::strlen(who.principalPassword)),
                               reinterpret_cast<const unsigned char*>(who.principalPassword)));
        value = plat::SecureString(plat::String::format("%s:%s", value.c_str(), encoded.c_str()));
      }
      http_->setHeader("Authorization", value);
    } else if (who.principalPassword) {
      http_->setBasicAuth(who.principalName ? who.principalName : "", who.principalPassword);
    }
  }
  http_->setHeader(kHeaderBusinessOperationId,
                   who.businessOperationId ? who.businessOperationId : "");
  plat::Uuid action;
  plat::Uuid::generate(action);
  plat::String actionText = action.toString(true);
  http_->setHeader(kHeaderActionId, actionText);
  vlog.debug("%s: %s [%p]", kHeaderActionId, actionText.c_str(), static_cast<void*>(http_.get()));
  plat::String accept = plat::String::format("%s, application/json, */*;q=0.5", bedContentType);
  http_->setHeader("Accept", accept);
}

HostedRequest::~HostedRequest() = default;

void HostedRequest::setHeader(const char* name, const char* value) {
  if (isCredentialHeader(name)) authenticated_ = true;
  http_->setHeader(name, value);
}

void HostedRequest::setBasicCredentials(const char* user, const char* password) {
  authenticated_ = true;
  http_->setBasicAuth(user, password);
}

void HostedRequest::setLongPollTimeout(int pollMs) {
  http_->setTimeout(longPollTimeoutMs(pollMs));
}

void HostedRequest::setCloseConnection() {
  http_->closeIfNewConnection();
}

int HostedRequest::elapsedMs() const {
  plat::Time started = http_->startTime();
  if (started < 0) return 0;
  return int((plat::getMonoTime() - started) / plat::kTimeUnitsPerMs);
}

void HostedRequest::start() {
  if (authenticated_ && !plat::strStartsWith(url_, kHttpsPrefix)) {
    vlog.error("[%p] Refusing an authenticated request to %s: not an https URL",
               static_cast<void*>(http_.get()), url_.c_str());
    refusal_.start(0);
    return;
  }
  int level = hostedRequestDumpParam();
  const plat::MBuf<unsigned char>& body = http_->requestBody();
  if (level >= 2 || (level == 1 && body.length() > 0)) {
    vlog.info("[%p] Request data for %s:", static_cast<void*>(http_.get()), url_.c_str());
    // A request body is formatted only when its type is known.
    const char* type = http::findHeader(http_->requestHeaders(), "Content-Type");
    dumpMessage(level, http_->requestHeaders(), body, type, type ? format_ : nullptr);
  }
  http_->start(this);
}

bool HostedRequest::handleTimeout(plat::Timer*) {
  HostedException refused(errorKind_, kCodeInsecureUrl,
                          "Refusing to send credentials to a URL that is not https");
  // The owner may delete this request in the call.
  callback_->requestFailed(this, refused);
  return false;
}

void HostedRequest::requestComplete(http::HttpRequest* request) {
  plat::SharedPtr<plat::MBuf<unsigned char>> held = request->responseBody();
  plat::MBuf<unsigned char> body;
  if (held) body = *held;
  plat::String contentType(request->getResponseHeader("Content-Type"));
  int status = request->status();
  int level = hostedRequestDumpParam();
  if (level >= 2 || (level == 1 && body.length() > 0)) {
    vlog.info("[%p] Response data for %s (%d):", static_cast<void*>(request), url_.c_str(), status);
    dumpMessage(level, request->responseHeaders(), body, contentType.get(), format_);
  }
  if (callback_->acceptStatus(this, status)) {
    callback_->requestComplete(this, body, contentType.get());
  } else {
    http::HttpError error(status);
    callback_->requestFailed(this, error);
  }
}

void HostedRequest::requestFailed(http::HttpRequest*, const plat::Exception& error) {
  callback_->requestFailed(this, error);
}

}  // namespace hosted
