// One HTTP/1.1 request as its owner sees it: configured, started once, and
// answered exactly once through HttpCallback.
#pragma once

#include "kqcore/base/http/HttpSyntax.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"

namespace http {

class HttpCallback;

class HttpRequest {
 public:
  // state(): what the request has reached.
  enum State : unsigned {
    kCreated = 0,
    kFailed = 1,
    kRefused = 2,
    kConnecting = 3,
    kSending = 4,
    kHeadersReceived = 6,
    kComplete = 7,
  };

  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  virtual ~HttpRequest() = default;

  // Negative: no time-out. A running time-out keeps counting from when it
  // was last started.
  virtual void setTimeout(int ms) = 0;
  // "Authorization: Basic ..." for user and password; a null user removes
  // it. Never sent over plain HTTP.
  virtual void setBasicAuth(const char* user, const char* password) = 0;
  // Bytes of response body accepted at most.
  virtual void setMaxResponseSize(int bytes) = 0;
  // Throws plat::Exception for a name that is not a token, a value that
  // could end the line, and the headers the request manages itself.
  virtual void setHeader(const char* name, const char* value) = 0;
  virtual void setBody(const char* contentType, const plat::MBuf<unsigned char>& body) = 0;
  // A newly made (not reused) connection is closed after this request.
  virtual void closeIfNewConnection() = 0;
  // `callback` must not be null; a request starts once.
  virtual void start(HttpCallback* callback) = 0;

  virtual unsigned state() const = 0;
  virtual const char* url() const = 0;
  virtual const char* method() const = 0;
  virtual const plat::MBuf<unsigned char>& requestBody() const = 0;
  virtual const HttpHeaderMap& requestHeaders() const = 0;
  // Monotonic times; -1 while unset. connectTime stays -1 for a reused
  // connection.
  virtual plat::Time startTime() const = 0;
  virtual plat::Time connectTime() const = 0;
  virtual plat::Time sendTime() const = 0;
  virtual plat::Time endTime() const = 0;
  // Fatal assertion before a status line was read.
  virtual int status() const = 0;
  virtual const HttpHeaderMap& responseHeaders() const = 0;
  // The value of a response header found by name without case, or null.
  const char* getResponseHeader(const char* name) const {
    return findHeader(responseHeaders(), name);
  }
  virtual plat::SharedPtr<plat::MBuf<unsigned char>> responseBody() const = 0;
  // Body bytes so far; *total the announced Content-Length or -1.
  virtual int progress(int* total) const = 0;
};

}  // namespace http
