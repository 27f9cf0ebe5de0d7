// The cloud region whose region server answers fastest. Every candidate
// server gets one unauthenticated GET at once; the first reply opens a
// one-second window for the others and the shortest response time wins. The
// choice is kept in the store entry "RegionCache.bed" across restarts and the
// search repeats every `_HostedRegionRefreshIntervalSecs` seconds (a
// wall-clock deadline); a failed search is retried after the back-off delay.
// `_HostedRegion` fixes the region and turns all of this off.
//
//   hosted::HostedRegion region(context, client);
//   ... region.region() ...  // null: the default region
//
// Main event-loop thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/plat/AbsoluteTimer.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/hosted/HostedBackoff.h"
#include "libs/hosted/HostedRequest.h"

namespace os {
class PersistentStore;
}

namespace hosted {

class BootstrapConfig;
class HostedClient;
class HostedContext;
class HostedRequestContext;

extern const char* const kRegionCacheKey;  // "RegionCache.bed"

plat::StringParameter& hostedRegionParam();                  // `_HostedRegion`
plat::StringParameter& hostedRegionServersParam();           // `_HostedRegionServers`
plat::IntParameter& hostedRegionRefreshIntervalSecsParam();  // `_HostedRegionRefreshIntervalSecs`

class HostedRegion : public HostedRequestCallback,
                     public plat::AbsoluteTimer::Callback,
                     public plat::Timer::Callback {
 public:
  // The store and the bootstrap configuration of the context's package.
  HostedRegion(plat::SharedPtr<HostedContext> context, plat::SharedPtr<HostedClient> client);
  // The bootstrap configuration gives the candidates (when
  // `_HostedRegionServers` is empty) and the longest retry delay; `store`
  // (may be null) keeps the cache. May start a search at once.
  HostedRegion(plat::SharedPtr<HostedRequestContext> context, plat::SharedPtr<HostedClient> client,
               const BootstrapConfig& config, os::PersistentStore* store);
  ~HostedRegion() override;
  HostedRegion(const HostedRegion&) = delete;
  HostedRegion& operator=(const HostedRegion&) = delete;

  // Null for the default region.
  const plat::String& region() const noexcept { return region_; }
  // When the region was decided (wall clock); -1 until known.
  plat::Time lastRefresh() const noexcept { return lastRefresh_; }
  // The wall-clock deadline of the next search; 0 when none is armed.
  plat::Time nextSearch() const noexcept { return searchTimer_.getDeadline(); }
  bool searching() const noexcept { return !pings_.empty(); }

  // The ping URLs: the https items of `servers` (comma-separated) when it
  // is not empty, else ".../bootstrap/NAME/region" of each bootstrap URI
  // whose path is "bootstrap/NAME...".
  static std::vector<std::string> candidates(const char* servers,
                                             const std::vector<plat::String>& bootstrapUris);

  // HostedRequestCallback
  void requestComplete(HostedRequest* request, const plat::MBuf<unsigned char>& body,
                       const char* contentType) override;
  void requestFailed(HostedRequest* request, const plat::Exception& error) override;
  // plat::AbsoluteTimer::Callback
  void handleAbsoluteTimeout(plat::AbsoluteTimer* timer) override;
  // plat::Timer::Callback
  bool handleTimeout(plat::Timer* timer) override;

 private:
  struct Result {
    plat::String name;
    int ms;
  };

  void loadCache();
  void saveCache();
  void setRegion(const char* name, plat::Time when);
  void scheduleNext();
  void search();
  void decide();
  void dropPings();
  // Removes the ping from the list (destroying it); false when it is not
  // one of them.
  bool removePing(HostedRequest* request);
  void pingDone();

  plat::SharedPtr<HostedRequestContext> context_;
  plat::SharedPtr<HostedClient> client_;
  os::PersistentStore* store_;
  std::vector<plat::String> bootstrapUris_;
  int maxBackoffSecs_;
  HostedBackoff backoff_;
  std::vector<std::unique_ptr<HostedRequest>> pings_;
  std::vector<Result> results_;
  plat::Timer waitTimer_;
  plat::Timer retryTimer_;
  plat::AbsoluteTimer searchTimer_;
  plat::String region_;
  plat::Time lastRefresh_ = -1;
};

}  // namespace hosted
