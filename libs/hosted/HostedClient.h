// The transport shared by the cloud service clients of one cloud context: an
// HTTP client whose TLS connections trust only the vendor certificates and
// present the context's client identity (with one for plain http), and the
// formatter of the request dumps.
#pragma once

#include <memory>

#include "kqcore/base/plat/SharedPtr.h"
#include "libs/hosted/HostedFormat.h"
#include "libs/hosted/HostedRequestContext.h"

namespace http {
class HttpClient;
}

namespace hosted {

class BootstrapClient;
class HostedContext;

class HostedClient {
 public:
  // `format` may be null (bodies are then not dumped); it must outlive the
  // client.
  HostedClient(plat::SharedPtr<HostedRequestContext> context, HostedFormatCallback* format);
  ~HostedClient();
  HostedClient(const HostedClient&) = delete;
  HostedClient& operator=(const HostedClient&) = delete;

  // The client of https URLs; plain http ones (the bootstrap servers may be
  // reached so) go through a client of their own.
  http::HttpClient& httpClient() const { return *http_; }
  http::HttpClient& httpClientFor(const char* url) const;
  HostedFormatCallback* formatCallback() const { return format_; }
  const plat::SharedPtr<HostedRequestContext>& context() const { return context_; }
  // The pool of open bootstrap GETs, made on first use over `context` (the
  // cloud context this client serves; later calls get the same pool).
  BootstrapClient& bootstrapClient(HostedContext& context);

 private:
  plat::SharedPtr<HostedRequestContext> context_;
  std::unique_ptr<http::HttpClient> http_;
  std::unique_ptr<http::HttpClient> plainHttp_;
  HostedFormatCallback* format_;
  // Goes before the HTTP clients that its requests use.
  std::unique_ptr<BootstrapClient> bootstrap_;
};

}  // namespace hosted
