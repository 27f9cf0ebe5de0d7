// One caller's wish for the bootstrap configuration at one URL. It is served
// from the bootstrap cache when that holds a valid configuration from the
// same URL, otherwise through the cloud client's bootstrap client, which
// shares one GET among every request for the URL. The answer always comes
// later from the event loop, never from inside the constructor.
//
//   request.reset(new hosted::BootstrapRequest(context, client, this, url));
//   // then bootstrapRequestComplete or bootstrapRequestFailed, once
#pragma once

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"

namespace hosted {

class BootstrapConfig;
class BootstrapRequest;
class HostedClient;
class HostedContext;
class HostedException;

class BootstrapRequestCallback {
 public:
  // Either call may delete the request.
  virtual void bootstrapRequestComplete(BootstrapRequest* request,
                                        const BootstrapConfig& config) = 0;
  virtual void bootstrapRequestFailed(BootstrapRequest* request, const HostedException& error) = 0;
  virtual ~BootstrapRequestCallback() = default;
};

class BootstrapRequest : public plat::Timer::Callback {
 public:
  // Neither `context` nor `client` is owned; both must outlive the request.
  BootstrapRequest(HostedContext& context, HostedClient& client, BootstrapRequestCallback* callback,
                   const char* url);
  // Cancels: nothing more reaches the callback.
  ~BootstrapRequest() override;
  BootstrapRequest(const BootstrapRequest&) = delete;
  BootstrapRequest& operator=(const BootstrapRequest&) = delete;

  const char* url() const { return url_.c_str(); }
  // The request went to the network rather than being served from the cache.
  bool sent() const noexcept { return sent_; }
  BootstrapRequestCallback* callback() const noexcept { return callback_; }

 private:
  bool handleTimeout(plat::Timer* timer) override;

  HostedContext& context_;
  HostedClient& client_;
  BootstrapRequestCallback* callback_;
  plat::String url_;
  plat::Timer timer_;
  bool sent_ = false;
};

}  // namespace hosted
