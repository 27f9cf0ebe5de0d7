// The service URIs that a named parameter of the bootstrap configuration
// lists (";"-separated, for example "enterprise/auth-uris"), handed out one at
// a time and never twice: first from the cache's source server, then from one
// random configuration number of each bootstrap server in a host-dependent
// order, and again after every failure the owner reports through fetch().
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/BootstrapRequest.h"
#include "libs/hosted/HostedException.h"

namespace hosted {

class HostedClient;
class HostedContext;

// `_HostedBootstrapInfoOverride`: "name=value;..."; the values of the items
// named like the product are handed out before any from a configuration.
plat::StringParameter& hostedBootstrapInfoOverrideParam();

class HostedBootstrapInfoCallback {
 public:
  virtual void bootstrapInfoReady(const char* uri) = 0;
  virtual void bootstrapInfoFailed(const HostedException& error) = 0;
  virtual ~HostedBootstrapInfoCallback() = default;
};

class HostedBootstrapInfo : public plat::Timer::Callback, public BootstrapRequestCallback {
 public:
  // Nothing happens until fetch(). None of the pointers is owned.
  HostedBootstrapInfo(HostedContext& context, HostedClient& client,
                      HostedBootstrapInfoCallback* callback, const char* product);
  ~HostedBootstrapInfo() override;
  HostedBootstrapInfo(const HostedBootstrapInfo&) = delete;
  HostedBootstrapInfo& operator=(const HostedBootstrapInfo&) = delete;

  // Asks for the next URI after `delayMs`; `error` (may be null) is what
  // failed with the last one. Only one fetch may be outstanding.
  void fetch(const HostedException* error, int delayMs);

  int maxBackoffSecs() const noexcept { return maxBackoffSecs_; }
  const plat::StringMap& parameters() const noexcept { return parameters_; }
  // The configuration URLs still to try, the next at the back.
  const std::vector<plat::String>& urls() const noexcept { return uris_; }

 private:
  bool handleTimeout(plat::Timer* timer) override;
  void bootstrapRequestComplete(BootstrapRequest* request, const BootstrapConfig& config) override;
  void bootstrapRequestFailed(BootstrapRequest* request, const HostedException& error) override;

  void prepare();
  void step();
  void deliverNext();
  void fail(const HostedException& fallback);

  HostedContext& context_;
  HostedClient& client_;
  HostedBootstrapInfoCallback* callback_;
  plat::String product_;
  uint64_t seed_;
  bool prepared_ = false;
  int maxBackoffSecs_;
  plat::StringMap parameters_;
  std::vector<plat::String> pending_;
  plat::StringSet delivered_;
  std::vector<plat::String> uris_;
  HostedException lastError_;
  std::unique_ptr<BootstrapRequest> request_;
  plat::Timer fetchTimer_;
};

}  // namespace hosted
