// One request to a capability service (the directory and its kin): HTTPS to
// an address the bootstrap configuration lists under the capability key,
// with credentials from a provider or set on the request, carried through
// redirects, "Retry-After" waits, failing nodes and network failures until
// its owner hears the outcome once. A request with credentials follows a
// redirect only to https on the same host and port ("CAPSBadRedirect"
// otherwise). The owner deletes it, also from inside its callbacks (nothing
// more is then called). Main thread only.
//
//   request.reset(new CapsRequest(caps, CapsClient::kDirectoryKey, "/directory/1.0/servers",
//                                 this, "POST", body));
//   request->setBasicCredentials(id, secret);
//   request->start();  // then requestComplete or requestFailed, never inside start
#pragma once

#include <memory>

#include "kqcore/base/http/HttpSyntax.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/HostedException.h"
#include "libs/hosted/HostedRequest.h"
#include "libs/hostedremoteaccess/CapsUrlSource.h"

namespace plat {
class JsonObject;
}

namespace hostedremoteaccess {

class CapsClient;
class CapsRequest;

extern const char* const kCodeCapsObsolete;      // "CAPSObsolete"
extern const char* const kCodeCapsBadRedirect;   // "CAPSBadRedirect"
extern const char* const kCodeCapsNoCreds;       // "CAPSNoCreds"
extern const char* const kCodeCapsLimitReached;  // "CAPSLimitReached"

// `_HostedCapsMaxAttempts`: how many service nodes a request tries in all.
plat::IntParameter& hostedCapsMaxAttemptsParam();

// The capability requests' own failures, of kind Application.
class CapsException : public hosted::HostedException {
 public:
  explicit CapsException(const char* code);
};

class CapsRequestCallback {
 public:
  // A status acceptStatus took; the body is handed over; `contentType` may
  // be null.
  virtual void requestComplete(CapsRequest* request, plat::MBuf<unsigned char>&& body,
                               const char* contentType) = 0;
  virtual void requestFailed(CapsRequest* request, const hosted::HostedException& error) = 0;
  virtual bool acceptStatus(CapsRequest* request, int status) = 0;
  // The service asked to wait: the request goes again after `delayMs`.
  virtual void requestRetrying(int delayMs) = 0;
  virtual ~CapsRequestCallback() = default;
};

// Whose credentials a request carries.
class CapsCredProvider {
 public:
  explicit CapsCredProvider(CapsClient* caps) : capsClient(caps) {}
  virtual ~CapsCredProvider() = default;
  virtual bool getBearerToken(plat::String& token) = 0;
  // True only when both are set.
  virtual bool getBasicCredentials(plat::String& user, plat::String& password) = 0;
  // After a request that carried these credentials.
  virtual void notifySuccess(CapsRequest*, const hosted::HostedException&) {}
  virtual void notifyFailure(CapsRequest*, const hosted::HostedException&) {}

  CapsClient* capsClient;
};

class CapsRequest : public CapsUrlSourceCallback,
                    public hosted::HostedRequestCallback,
                    private plat::Timer::Callback {
 public:
  // Without credentials.
  CapsRequest(CapsClient& caps, unsigned capsKey, const char* path, CapsRequestCallback* cb,
              const char* method, const plat::MBuf<unsigned char>& body);
  // With the provider's; `requireCreds` fails it with "CAPSNoCreds" when
  // the provider has none, instead of sending it without.
  CapsRequest(CapsCredProvider& creds, unsigned capsKey, const char* path, CapsRequestCallback* cb,
              bool requireCreds, const char* method, const plat::MBuf<unsigned char>& body);
  ~CapsRequest() override;
  CapsRequest(const CapsRequest&) = delete;
  CapsRequest& operator=(const CapsRequest&) = delete;

  // Before start, and only without a provider (fatal assertion "!credPdr");
  // the credentials are then required.
  void setBasicCredentials(const char* user, const char* password);
  void start();

  // Of the last response: a header (any case) or null, the status (-1
  // before any), and this computer's clock minus the service's "Date".
  const char* getResponseHeader(const char* name) const;
  int status() const noexcept { return status_; }
  // The body of a response that did not complete the request (a completed
  // one is handed over).
  const plat::MBuf<unsigned char>& responseBody() const noexcept { return responseBody_; }
  plat::Time clockOffset() const noexcept { return clockOffset_; }
  const char* path() const noexcept { return path_.c_str(); }
  const char* lastUrl() const noexcept { return lastUrl_.c_str(); }

  // HTTP exchanges under way in the process, over every capability request
  // (for leak checks, and for tests that move the clocks while none is).
  static int exchangesInFlight() noexcept;

 private:
  class DummyCapsCredProvider : public CapsCredProvider {
   public:
    explicit DummyCapsCredProvider(CapsClient* caps) : CapsCredProvider(caps) {}
    bool getBearerToken(plat::String&) override { return false; }
    bool getBasicCredentials(plat::String& u, plat::String& p) override;
    plat::String user;
    plat::String password;
  };

  // CapsUrlSourceCallback
  void bootstrapInfoReady(const char* url) override;
  void bootstrapInfoFailed(const hosted::HostedException& error) override;
  // hosted::HostedRequestCallback
  void requestComplete(hosted::HostedRequest* request, const plat::MBuf<unsigned char>& body,
                       const char* contentType) override;
  void requestFailed(hosted::HostedRequest* request, const plat::Exception& error) override;
  bool acceptStatus(hosted::HostedRequest*, int) override { return true; }
  bool handleTimeout(plat::Timer* timer) override;

  void send(const char* url);
  // The exchange in flight, counted; take returns it and stops counting it.
  void hold(std::unique_ptr<hosted::HostedRequest> request);
  std::unique_ptr<hosted::HostedRequest> take();
  void retryNewNode(const hosted::HostedException& error);
  bool followRedirect();
  int retryAfterMs() const;
  // Fails from the event loop, never inside the caller.
  void failLater(const hosted::HostedException& error);
  void finish(bool success, const hosted::HostedException& error);

  CapsClient& caps_;
  unsigned capsKey_;
  plat::String path_;
  plat::String method_;
  plat::MBuf<unsigned char> body_;
  CapsRequestCallback* callback_;
  CapsCredProvider* credPdr_;
  DummyCapsCredProvider dummy_;
  bool requireCreds_;
  std::unique_ptr<CapsUrlSource> bootstrapInfo_;
  std::unique_ptr<hosted::HostedRequest> request_;
  plat::String baseUrl_;
  plat::String lastUrl_;
  plat::Timer retryTimer_;
  plat::Timer credTimer_;
  std::unique_ptr<hosted::HostedException> pendingError_;
  bool usedCreds_ = false;
  int nodeAttempt_ = 0;
  int retryAfterCount_ = 0;
  int redirectCount_ = 0;
  http::HttpHeaderMap responseHeaders_;
  int status_ = -1;
  plat::MBuf<unsigned char> responseBody_;
  plat::Time clockOffset_ = 0;
};

// An operation that expects a JSON object back, status 200 only.
class CapsOp : public CapsRequestCallback {
 public:
  explicit CapsOp(CapsCredProvider& creds) : creds_(creds) {}
  ~CapsOp() override;

  void requestComplete(CapsRequest* request, plat::MBuf<unsigned char>&& body,
                       const char* contentType) override;
  bool acceptStatus(CapsRequest*, int status) override { return status == 200; }
  void requestRetrying(int) override {}

 protected:
  // Replaces (and deletes) any request in flight.
  void startRequest(const char* path, unsigned capsKey, const char* method, bool requireCreds);
  virtual void processBody(CapsRequest* request, const plat::MBuf<unsigned char>& body,
                           const char* contentType);
  virtual void jsonReceived(CapsRequest*, plat::JsonObject&) {}

  CapsCredProvider& creds_;
  std::unique_ptr<CapsRequest> request_;
};

}  // namespace hostedremoteaccess
