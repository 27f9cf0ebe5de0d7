// The addresses of a capability service as the cloud's bootstrap
// configuration lists them under the capability key's name: the source a
// server's capability requests use (CapsUrlList stands in for it in tests
// that need no bootstrap servers).
#pragma once

#include <memory>
#include <optional>

#include "kqcore/base/plat/String.h"
#include "libs/hosted/HostedBootstrapInfo.h"
#include "libs/hostedremoteaccess/CapsUrlSource.h"

namespace hosted {
class HostedClient;
class HostedContext;
}  // namespace hosted

namespace hostedremoteaccess {

class BootstrapInfoUrlSource : public CapsUrlSource, private hosted::HostedBootstrapInfoCallback {
 public:
  // None of the arguments is owned.
  BootstrapInfoUrlSource(hosted::HostedContext& context, hosted::HostedClient& client,
                         const char* keyName, CapsUrlSourceCallback* callback);

  void fetch(const hosted::HostedException* error, int delayMs) override;
  void addTried(const char* url) override;
  int maxBackoffSecs() const override { return info_.maxBackoffSecs(); }

 private:
  void bootstrapInfoReady(const char* uri) override;
  void bootstrapInfoFailed(const hosted::HostedException& error) override;

  CapsUrlSourceCallback* callback_;
  plat::StringSet tried_;
  // What the owner's last address failed with, reported when none is left.
  std::optional<hosted::HostedException> lastError_;
  hosted::HostedBootstrapInfo info_;
};

// One bootstrap information client per capability key, over the process's
// cloud context and client (neither owned).
class BootstrapInfoUrlSourceFactory : public CapsUrlSourceFactory {
 public:
  BootstrapInfoUrlSourceFactory(hosted::HostedContext& context, hosted::HostedClient& client)
      : context_(context), client_(client) {}
  std::unique_ptr<CapsUrlSource> create(const char* keyName,
                                        CapsUrlSourceCallback* callback) override;

 private:
  hosted::HostedContext& context_;
  hosted::HostedClient& client_;
};

}  // namespace hostedremoteaccess
