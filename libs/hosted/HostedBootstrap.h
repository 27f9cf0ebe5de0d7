// Finds the Discovery service for the Discovery client: from the built-in
// bootstrap configuration when it names one, else from numbered
// configurations fetched from the bootstrap servers one at a time, in the
// order BootstrapProgress keeps, until one yields a Discovery URI, the
// servers run out or `_HostedBootstrapMaxAttempts` attempts were made.
// Every result comes later through the callback, never inside start().
#pragma once

#include <memory>

#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/BootstrapConfig.h"
#include "libs/hosted/BootstrapProgress.h"
#include "libs/hosted/BootstrapRequest.h"
#include "libs/hosted/HostedBootstrapCallback.h"
#include "libs/hosted/HostedException.h"

namespace hosted {

class HostedClient;
class HostedContext;

// `_HostedBootstrapMaxAttempts`: attempts per search; it also caps the list
// of HostedBootstrapInfo.
plat::IntParameter& hostedBootstrapMaxAttemptsParam();

class HostedBootstrap : public DiscoveryUriSource,
                        public plat::Timer::Callback,
                        public BootstrapRequestCallback {
 public:
  // Queues the built-in configuration's URIs; nothing is delivered before
  // start(). None of the arguments is owned.
  HostedBootstrap(HostedContext& context, HostedClient& client, HostedBootstrapCallback* callback);
  ~HostedBootstrap() override;
  HostedBootstrap(const HostedBootstrap&) = delete;
  HostedBootstrap& operator=(const HostedBootstrap&) = delete;

  // Looks for the next Discovery URI, with a fresh attempt count. URIs and
  // URLs handed out already are never offered again.
  void start() override;
  // The longest retry delay of the configuration loaded last.
  int maxBackoffSecs() const noexcept override { return progress_.maxBackoffSecs(); }
  // What a later bootstrapFailed reports unless a newer error replaces it.
  void setLastError(const HostedException& error) override { lastError_ = error; }
  const HostedException& lastError() const noexcept { return lastError_; }
  const BootstrapProgress& progress() const noexcept { return progress_; }

 private:
  bool handleTimeout(plat::Timer* timer) override;
  void bootstrapRequestComplete(BootstrapRequest* request, const BootstrapConfig& config) override;
  void bootstrapRequestFailed(BootstrapRequest* request, const HostedException& error) override;

  void scheduleAttempt(int delayMs);
  void attempt();

  HostedContext& context_;
  BootstrapConfig initialConfig_;
  HostedClient& client_;
  HostedBootstrapCallback* callback_;
  BootstrapProgress progress_;
  int attempts_ = 0;
  HostedException lastError_;
  std::unique_ptr<BootstrapRequest> request_;
  plat::Timer discoveryTimer_;
  plat::Timer failureTimer_;
  plat::Timer attemptTimer_;
};

}  // namespace hosted
