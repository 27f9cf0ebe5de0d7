/*
 * Picks the region whose server answers an HTTPS ping fastest, and remembers the choice with its
 * time in a persistent store. Construction takes a fixed override or loads the cache and
 * schedules; a search then sends the pings, their callbacks collect results, and decide() ends the
 * round. A successful round saves the region and arms the next search, while a failed one arms a
 * retry with backoff. The timers and request callbacks all work on the same ping and result lists,
 * which are emptied at the end of each round.
 */
#include "libs/hosted/HostedRegion.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/BootstrapConfig.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedContext.h"

namespace hosted {

const char* const kRegionCacheKey = "RegionCache.bed";

plat::StringParameter& hostedRegionParam() {
  static plat::StringParameter param("_HostedRegion",
                                     "Set the region and skip pinging region services.", "");
  return param;
}

plat::StringParameter& hostedRegionServersParam() {
  static plat::StringParameter param("_HostedRegionServers",
                                     "Comma-separated list of servers to ping for Region "
                                     "detection, or empty to use the Bootstrap servers",
                                     "");
  return param;
}

plat::IntParameter& hostedRegionRefreshIntervalSecsParam() {
  static plat::IntParameter param(
      "_HostedRegionRefreshIntervalSecs",
      "The interval (in seconds) between region searches, or 0 to disable region searches", 86400,
      false, nullptr, 0, INT_MAX);
  return param;
}

namespace {

plat::LogSrc vlog("HostedRegion");

// Binding these references runs the accessor functions during static initialisation, so the
// parameters exist from start-up and not only from their first use.
[[maybe_unused]] const plat::StringParameter& registeredRegion = hostedRegionParam();
[[maybe_unused]] const plat::StringParameter& registeredServers = hostedRegionServersParam();
[[maybe_unused]] const plat::IntParameter& registeredInterval =
    hostedRegionRefreshIntervalSecsParam();

// Used both for the cache entry and for the body of a region server's reply.
const char* const kNameKey = "any/name";
const char* const kLastRefreshKey = "any/last-refresh-time";

// "[type] text" of an exception, for the cache's debug lines.
plat::String described(const plat::Exception& e) {
  char out[plat::Exception::kDisplaySize];
  e.display(out, sizeof out);
  return plat::String(out);
}

}  // namespace

// The context is copied, not moved, because the other arguments read through it and the order in
// which arguments are evaluated is unspecified.
HostedRegion::HostedRegion(plat::SharedPtr<HostedContext> context,
                           plat::SharedPtr<HostedClient> client)
    : HostedRegion(context, std::move(client), context->vendorConfig()->bootstrapConfig(),
                   context->store()) {}

HostedRegion::HostedRegion(plat::SharedPtr<HostedRequestContext> context,
                           plat::SharedPtr<HostedClient> client, const BootstrapConfig& config,
                           os::PersistentStore* store)
    : context_(std::move(context)),
      client_(std::move(client)),
      store_(store),
      bootstrapUris_(config.bootstrapUris()),
      maxBackoffSecs_(config.maxBackoffSecs()),
      waitTimer_(this),
      retryTimer_(this),
      searchTimer_(this) {
  // With an override the constructor returns before touching the cache or arming a timer, so no
  // search ever starts and the stored region stays as it was.
  const char* fixed = hostedRegionParam().c_str();
  if (fixed && *fixed) {
    region_ = plat::String(fixed);
    vlog.info("Set region override: %s", fixed);
    return;
  }
  // The cache comes first because scheduleNext() works from the refresh time it restores.
  loadCache();
  scheduleNext();
}

HostedRegion::~HostedRegion() {
  waitTimer_.stop();
  retryTimer_.stop();
  searchTimer_.stop();
  dropPings();
}

std::vector<std::string> HostedRegion::candidates(const char* servers,
                                                  const std::vector<plat::String>& bootstrapUris) {
  std::vector<std::string> out;
  if (servers && *servers) {
    std::string list(servers);
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string item = list.substr(start, comma - start);
      if (!item.empty() && item.rfind("https://", 0) == 0) out.push_back(item);
      // After the last item this is one past the list's size, which ends the loop; a trailing
      // comma just adds one empty item, which is skipped.
      start = comma + 1;
    }
    return out;
  }
  for (const plat::String& uri : bootstrapUris) {
    io::EndpointUri parsed;
    try {
      parsed.parse(uri.c_str());
    } catch (const plat::Exception&) {
      continue;
    }
    std::string path(parsed.path.c_str());
    size_t slash = path.find('/');
    if (slash == std::string::npos || path.compare(0, slash, "bootstrap") != 0) continue;
    // For the path "bootstrap/v1/x" the slash is at 9 and the next at 12, giving "v1". Without a
    // second slash the length becomes huge and substr cuts it at the end of the string.
    std::string second = path.substr(slash + 1, path.find('/', slash + 1) - slash - 1);
    if (second.empty()) continue;
    out.push_back("https://" + std::string(parsed.host.c_str()) + "/bootstrap/" + second +
                  "/region");
  }
  return out;
}

void HostedRegion::loadCache() {
  if (!store_) return;
  try {
    plat::MBuf<unsigned char> bytes;
    if (!store_->get(kRegionCacheKey, bytes)) return;
    BedReader reader(bytes.length(), bytes.data());
    BedPtr top = decodeBed(reader, nullptr, true);
    const BedMap& map = top->asMap();
    const plat::String& name = map.get(kNameKey).asString().value;
    // Both values are read before setRegion(), so an exception from either leaves the region and
    // its time untouched.
    plat::Time when = map.get(kLastRefreshKey).asTime().value;
    setRegion(name.c_str(), when);
  } catch (const plat::Exception& e) {
    vlog.debug("Failed to load from region cache: %s", described(e).c_str());
  }
}

void HostedRegion::saveCache() {
  if (!store_) return;
  try {
    // The default region is stored as the absence of an entry, so the next start finds no cached
    // name or time.
    if (region_.isNull()) {
      store_->remove(kRegionCacheKey);
      return;
    }
    BedMap map;
    map.setString(kNameKey, region_.c_str());
    map.setTime(kLastRefreshKey, lastRefresh_);
    store_->set(kRegionCacheKey, encodeBed(map));
  } catch (const plat::Exception& e) {
    vlog.debug("Failed to save to region cache: %s", described(e).c_str());
  }
}

// A null name selects the default region. The time is updated even when the name stays the same,
// since it drives the next search.
void HostedRegion::setRegion(const char* name, plat::Time when) {
  if (!name)
    region_ = plat::String();
  else if (region_.isNull() || region_ != name)
    region_ = plat::String(name);
  lastRefresh_ = when;
  if (region_.isNull())
    vlog.info("Using default region");
  else
    vlog.info("Using region %s", region_.c_str());
}

void HostedRegion::scheduleNext() {
  int interval = hostedRegionRefreshIntervalSecsParam();
  if (interval == 0) return;
  // -1 stands for no refresh so far, so the search runs at once. An interval of 0 has already
  // returned above and suppresses even this first search.
  if (lastRefresh_ == -1) {
    search();
    return;
  }
  // Taking the earlier of the two times keeps a stored time in the future from delaying the
  // search. With 86400 seconds, a refresh an hour ago gives 23 hours from now, and one dated ten
  // days ahead gives one day from now.
  plat::Time deadline =
      std::min(lastRefresh_, plat::getTime()) + plat::Time(interval) * plat::kTimeUnitsPerSec;
  plat::DString text;
  plat::formatIso8601Utc(text, deadline, true);
  vlog.debug("Next region search at %s", text.c_str());
  searchTimer_.start(deadline);
}

void HostedRegion::search() {
  vlog.info("Performing closest region search");
  std::vector<std::string> urls = candidates(hostedRegionServersParam().c_str(), bootstrapUris_);
  // Fewer than two candidates leave nothing to compare, so the default region is used. The time
  // must be set before scheduleNext(), which would otherwise see -1 and call search() again
  // without end.
  if (urls.size() < 2) {
    setRegion(nullptr, plat::getTime());
    saveCache();
    scheduleNext();
    return;
  }
  plat::MBuf<unsigned char> noBody;
  for (const std::string& url : urls) {
    vlog.debug("Pinging %s", url.c_str());
    try {
      pings_.push_back(std::make_unique<HostedRequest>(*client_, url.c_str(), this, *context_,
                                                       false, "GET", noBody, nullptr,
                                                       HostedException::kBootstrap));
    } catch (const plat::Exception& e) {
      vlog.debug("Region server unavailable: %s", e.str());
      continue;
    }
    // Started only once it is in pings_, because requestComplete() accepts a result only from a
    // request it finds there.
    pings_.back()->start();
  }
  // Every candidate refused at once: the search failed.
  if (pings_.empty()) decide();
}

// Erasing the entry destroys the request, so callers must not use the pointer afterwards.
bool HostedRegion::removePing(HostedRequest* request) {
  for (auto it = pings_.begin(); it != pings_.end(); ++it) {
    if (it->get() == request) {
      pings_.erase(it);
      return true;
    }
  }
  return false;
}

// The first completed reply opens a window of 1000 ms that later replies do not extend. If one
// server answers after 40 ms and another needs 3 seconds, the decision falls at about 1040 ms
// without the slower one.
void HostedRegion::pingDone() {
  if (pings_.empty())
    decide();
  else if (!waitTimer_.isArmed())
    waitTimer_.start(1000);
}

void HostedRegion::requestComplete(HostedRequest* request, const plat::MBuf<unsigned char>& body,
                                   const char* contentType) {
  bool ours = false;
  for (const auto& p : pings_) ours = ours || p.get() == request;
  if (ours) {
    // A reply that cannot be decoded adds no result but still counts as finished.
    try {
      int ms = request->elapsedMs();
      BedReader reader(body.length(), body.data());
      BedPtr top = decodeBed(reader, contentType, true);
      const plat::String& name = top->asMap().get(kNameKey).asString().value;
      vlog.debug("Ping for %s is %dms (via %s)", name.c_str(), ms, request->url());
      results_.push_back({name, ms});
    } catch (const plat::Exception& e) {
      vlog.error("Region server returned invalid data: %s", e.str());
    }
    removePing(request);
  }
  pingDone();
}

// A failure does not open the waiting window; it only forces a decision when it was the last ping
// outstanding. Results that arrived earlier still count then.
void HostedRegion::requestFailed(HostedRequest* request, const plat::Exception& error) {
  HostedException failure(HostedException::kBootstrap, error, nullptr);
  vlog.debug("Region server unavailable: %s", failure.text());
  removePing(request);
  if (pings_.empty()) decide();
}

void HostedRegion::dropPings() {
  pings_.clear();
  results_.clear();
}

void HostedRegion::decide() {
  if (!results_.empty()) {
    // The first of the fastest: stable against equal times.
    auto best = std::min_element(results_.begin(), results_.end(),
                                 [](const Result& a, const Result& b) { return a.ms < b.ms; });
    // Copied out because dropPings() clears results_, which `best` points into.
    plat::String name = best->name;
    setRegion(name.c_str(), plat::getTime());
    saveCache();
    dropPings();
    waitTimer_.stop();
    backoff_.scheduleReset();
    scheduleNext();
    return;
  }
  // No usable result: the current region and its refresh time are kept, and only the retry timer
  // is armed.
  dropPings();
  waitTimer_.stop();
  // Computed in 64 bits and then capped, as the timer takes an int: 3,000,000 seconds would be
  // 3,000,000,000 ms, above INT_MAX, and becomes 2,147,483,647.
  int64_t ms = int64_t(backoff_.next(maxBackoffSecs_)) * 1000;
  int delay = ms > INT_MAX ? INT_MAX : int(ms);
  retryTimer_.start(delay);
  vlog.info("Region search failed, retrying in %d seconds...", delay / 1000);
}

void HostedRegion::handleAbsoluteTimeout(plat::AbsoluteTimer*) {
  search();
}

// The end of the waiting window decides with whatever has arrived; the end of the backoff starts a
// fresh round of pings.
bool HostedRegion::handleTimeout(plat::Timer* timer) {
  if (timer == &waitTimer_)
    decide();
  else if (timer == &retryTimer_)
    search();
  return false;
}

}  // namespace hosted
