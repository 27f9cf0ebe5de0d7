// One HTTPS request to a cloud service: the standard headers, the
// authorisation of the cloud context, the configured time-out, the optional
// dumps, and the hand-over of the response to its owner.
//
//   hosted::HostedUri uri(serviceUri, "audit");
//   request.reset(new hosted::HostedRequest(*client, uri.str(), this, *context, true,
//                                           "PUT", body, hosted::bedContentType,
//                                           hosted::HostedException::kRendezvous));
//   request->start();  // then requestComplete or requestFailed, never inside start
#pragma once

#include <memory>

#include "kqcore/base/http/HttpClient.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/HostedException.h"

namespace hosted {

class HostedClient;
class HostedFormatCallback;
class HostedRequest;
class HostedRequestContext;

extern const char* const kHeaderBusinessOperationId;  // "Korvane-Business-Operation-ID"
extern const char* const kHeaderActionId;             // "Korvane-API-Action-ID"
// The code of an authenticated request refused for a URL that is not https.
extern const char* const kCodeInsecureUrl;  // "InsecureUrl"

// `HostedRequestTimeout` (seconds) and `_HostedRequestDump` (0 none, 1 the
// messages with a body, 2 all with their headers).
plat::IntParameter& hostedRequestTimeoutParam();
plat::IntParameter& hostedRequestDumpParam();

class HostedRequestCallback {
 public:
  // A response whose status acceptStatus took; `contentType` may be null.
  virtual void requestComplete(HostedRequest* request, const plat::MBuf<unsigned char>& body,
                               const char* contentType) = 0;
  // Transport failure, time-out, refusal, or a status not accepted
  // (http::HttpError).
  virtual void requestFailed(HostedRequest* request, const plat::Exception& error) = 0;
  virtual bool acceptStatus(HostedRequest*, int status) { return status == 200; }
  virtual ~HostedRequestCallback() = default;
};

class HostedRequest : public http::HttpCallback, private plat::Timer::Callback {
 public:
  // `body` may be empty. With `authenticate` the context's token or
  // password goes along, and only to an "https://" URL: any other fails
  // with a HostedException of `errorKind` and sends nothing. Throws
  // plat::Exception for a URL the HTTP client cannot serve.
  HostedRequest(HostedClient& client, const char* url, HostedRequestCallback* callback,
                const HostedRequestContext& context, bool authenticate, const char* method,
                const plat::MBuf<unsigned char>& body, const char* contentType,
                HostedException::Kind errorKind = HostedException::kConfiguration);
  // Abandons the exchange; allowed inside the owner's callbacks.
  ~HostedRequest() override;

  void start();
  void setHeader(const char* name, const char* value);
  // Makes the request an authenticated one.
  void setBasicCredentials(const char* user, const char* password);
  void setLongPollTimeout(int pollMs);
  void setCloseConnection();
  // Whole milliseconds since start; 0 before.
  int elapsedMs() const;

  const char* url() const { return url_.c_str(); }
  http::HttpRequest& httpRequest() const { return *http_; }

  // The time-out of a request for `HostedRequestTimeout` seconds, and that
  // of a long poll of `pollMs`, in milliseconds (capped at INT_MAX).
  static int requestTimeoutMs(int seconds);
  static int longPollTimeoutMs(int pollMs);

 private:
  bool acceptStatus(http::HttpRequest*, int) override { return true; }
  void requestComplete(http::HttpRequest* request) override;
  void requestFailed(http::HttpRequest* request, const plat::Exception& error) override;
  bool handleTimeout(plat::Timer* timer) override;

  std::unique_ptr<http::HttpRequest> http_;
  HostedFormatCallback* format_;
  HostedRequestCallback* callback_;
  plat::String url_;
  HostedException::Kind errorKind_;
  bool authenticated_;
  // Reports the refusal of an insecure authenticated request.
  plat::Timer refusal_;
};

}  // namespace hosted
