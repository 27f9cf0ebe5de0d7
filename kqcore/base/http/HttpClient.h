// The HTTP client as its users see it: a factory of requests that share one
// pool of connections, and the interfaces around it. TLS plugs in through
// SslConnectorFactory, so this library never depends on the TLS one.
#pragma once

#include "kqcore/base/http/HttpRequest.h"
#include "kqcore/base/plat/Exception.h"

namespace io {
class IoConnector;
}

namespace http {

class HttpCallback {
 public:
  virtual ~HttpCallback() = default;
  // Whether a response with this status is wanted; false fails the request
  // with HttpError.
  virtual bool acceptStatus(HttpRequest* request, int status) = 0;
  // Exactly one of the next two follows a start, once; the callback may
  // delete the request inside the call.
  virtual void requestComplete(HttpRequest* request) = 0;
  // `error` is valid during the call only.
  virtual void requestFailed(HttpRequest* request, const plat::Exception& error) = 0;
};

class SslConnectorFactory {
 public:
  // A connector yielding a TLS-protected transport over what `underlying`
  // (owned by the result) connects; `peerName` is the expected name in the
  // form host::port, or null for a literal address.
  virtual io::IoConnector* createConnector(io::IoConnector* underlying, const char* peerName) = 0;
  virtual ~SslConnectorFactory() = default;
};

class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  virtual ~HttpClient() = default;

  // A new request, owned by the caller. Throws plat::Exception for a URL
  // this client cannot serve (scheme, fragment, bad host or method).
  virtual HttpRequest* createRequest(const char* method, const char* url) = 0;
  virtual SslConnectorFactory* sslFactory() = 0;
  // Shuts every idle pooled connection down; busy ones are untouched.
  virtual void closeIdleConnections() = 0;
};

}  // namespace http
