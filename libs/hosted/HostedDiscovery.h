// Where each named cloud service lives. The initial Discovery URI comes from
// the bootstrap sequence; the service "discovery" is looked up there first,
// and every other name at the Discovery service it names. Answers are cached
// per name. A Discovery endpoint that fails at the network level (or with 500
// or 503) is blacklisted for `_HostedDiscoveryBlacklistTime` seconds: it is
// skipped as an initial URI, and every lookup meanwhile is a PUT telling the
// service which URIs not to hand out.
//
//   auto discovery = plat::SharedPtr<hosted::HostedDiscovery>(new hosted::HostedDiscovery(
//       context, client, hosted::HostedDiscovery::fromConfig(bootstrapConfig)));
//   discovery->find("rendezvous", this);  // later: discovered or discoveryFailed
//
// Main event-loop thread only. Callbacks never run inside find, and may call
// find and cancel freely.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedBootstrapCallback.h"
#include "libs/hosted/HostedDiscoveryCallback.h"
#include "libs/hosted/HostedException.h"
#include "libs/hosted/HostedRequest.h"

namespace hosted {

class BootstrapConfig;
class HostedClient;
class HostedContext;
class HostedRequestContext;

extern const char* const kCodeDsyNoService;    // "DSYNoService"
extern const char* const kCodeBtpNoBootstrap;  // "BTPNoBootstrap"

// `_HostedDiscoveryBlacklistTime` (seconds).
plat::IntParameter& hostedDiscoveryBlacklistTimeParam();

// Always kind Discovery.
class HostedDiscoveryException : public HostedException {
 public:
  // An HTTP 204 becomes "DSYNoService", "Unable to find service".
  explicit HostedDiscoveryException(const plat::Exception& cause);
  explicit HostedDiscoveryException(const char* code);
};

// The endpoints not to use: URI bases (scheme, "://", host with port, "/")
// with one expiry for them all, read from the timer manager's clock.
class DiscoveryBlacklist {
 public:
  // Adds the base of `uri` and moves the expiry to now + durationMs; a URI
  // without scheme or host throws plat::Exception "Bad uri: \"%s\"".
  void add(const char* uri, int durationMs);
  // Empties the list once it has expired.
  bool isActive();
  bool contains(const char* uri);
  // {"dsy/exclude-service-uris": [base + service ...]}, or null when the
  // list is not active.
  BedPtr makeExcludeRequest(const char* service);
  void clear();

  // The base of `uri`; throws as add does.
  static std::string baseOf(const char* uri);
  const std::set<std::string>& uris() const noexcept { return uris_; }

 private:
  std::set<std::string> uris_;
  plat::Time expiry_ = 0;
};

class HostedDiscovery : public HostedBootstrapCallback,
                        public HostedDiscoveryCallback,
                        public HostedServiceFinder {
 public:
  // Makes the sequence of initial Discovery URIs, which answers to the
  // given callback.
  using SourceFactory =
      std::function<std::unique_ptr<DiscoveryUriSource>(HostedBootstrapCallback&)>;

  // No request starts here.
  HostedDiscovery(plat::SharedPtr<HostedRequestContext> context,
                  plat::SharedPtr<HostedClient> client, const SourceFactory& makeSource);
  ~HostedDiscovery() override;
  HostedDiscovery(const HostedDiscovery&) = delete;
  HostedDiscovery& operator=(const HostedDiscovery&) = delete;

  // The initial Discovery URIs of one bootstrap configuration, in order,
  // walked again from the first once all were handed out.
  static SourceFactory fromConfig(const BootstrapConfig& config);
  // The same over a list of URIs: once all were handed out, the next ask
  // reports bootstrapFailed ("BTPNoBootstrap" or the error set last).
  static SourceFactory fromUris(std::vector<plat::String> uris, int maxBackoffSecs);
  // The bootstrap sequence of the cloud's configuration: the built-in
  // configuration's URIs, then those of the bootstrap servers. Neither
  // argument is owned; both outlive the client.
  static SourceFactory fromBootstrap(HostedContext& context, HostedClient& client);

  void find(const char* service, HostedDiscoveryCallback* callback) override;
  void cancel(const char* service, HostedDiscoveryCallback* callback) override;
  // Forgets the cached answer; a pending lookup of the name starts over.
  void rediscover(const char* service) override;
  // Blacklists the URI's base; returns the delay (ms) after which the
  // caller may try again.
  int blacklistUri(const char* uri) override;
  int maxBackoffSecs() const;

  // The initial Discovery URI in use, null when none.
  const plat::String& discoveryUri() const noexcept { return discoveryUri_; }
  DiscoveryBlacklist& blacklist() noexcept { return blacklist_; }

  // HostedBootstrapCallback
  void bootstrapComplete(const char* uri) override;
  void bootstrapFailed(const HostedException& error) override;
  // HostedDiscoveryCallback: the lookup of "discovery" itself.
  void discovered(const char* service, const char* uri, const BedMap& reply) override;
  void discoveryFailed(const char* service, const HostedException& error) override;

 private:
  class Task;
  struct Result {
    plat::String uri;
    plat::MBuf<unsigned char> reply;
  };

  void deliver(Task* task);
  void startBootstrap();

  plat::SharedPtr<HostedRequestContext> context_;
  plat::SharedPtr<HostedClient> client_;
  std::unique_ptr<DiscoveryUriSource> source_;
  // Asked for a URI and not answered yet: a second ask would skip one.
  bool bootstrapping_ = false;
  plat::String discoveryUri_;
  std::map<std::string, plat::SharedPtr<Task>> tasks_;
  std::map<std::string, Result> resultsCache_;
  DiscoveryBlacklist blacklist_;
  // Tasks whose callbacks are being called, innermost last: a cancel
  // reaches them too.
  std::vector<Task*> delivering_;
};

}  // namespace hosted
