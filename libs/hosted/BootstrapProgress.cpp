/*
 * Works two queues from the back: load moves or appends untried URIs there and shuffles just that
 * tail, so a newer configuration is tried before leftovers. nextBootstrap and nextDiscovery pop
 * the last entry and record it in a tried set, which the add methods consult on later loads.
 * requestFailed and requestSucceeded filter the queue by what nextBootstrap stored, so they belong
 * after a hand-out.
 */
#include "libs/hosted/BootstrapProgress.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "libs/hosted/BootstrapConfig.h"
#include "libs/hosted/BootstrapShuffle.h"

namespace hosted {

plat::StringParameter& hostedDiscoveryOverrideParam() {
  static plat::StringParameter param(
      "_HostedDiscoveryOverride",
      "An initial Discovery address to override the Bootstrap and Discovery addresses provided "
      "by the DuvuduZozave.",
      "");
  return param;
}

namespace {

plat::LogSrc vlog("BootstrapProgress");

// Makes the parameter exist from static initialization on, not just from the first load.
[[maybe_unused]] const plat::StringParameter& registeredOverride = hostedDiscoveryOverrideParam();

}  // namespace

BootstrapProgress::BootstrapProgress(const char* seedText) : seed_(bootstrapSeed(seedText)) {}

bool BootstrapProgress::addDiscovery(const char* uri) {
  auto i = std::find_if(discoveryToTry_.begin(), discoveryToTry_.end(),
                        [&](const plat::String& s) { return std::strcmp(s, uri) == 0; });
  if (i != discoveryToTry_.end()) {
    // A URI still waiting moves to the back and reports true, so load counts it and shuffles it
    // together with the new ones.
    std::rotate(i, i + 1, discoveryToTry_.end());
    return true;
  }
  if (triedDiscovery_.count(plat::String(uri))) return false;
  vlog.debug("Adding Discovery URI: %s", uri);
  discoveryToTry_.emplace_back(uri);
  return true;
}

bool BootstrapProgress::addBootstrap(const char* url, uint32_t number) {
  auto i = std::find_if(bootstrapToTry_.begin(), bootstrapToTry_.end(),
                        [&](const Entry& e) { return std::strcmp(e.url, url) == 0; });
  if (i != bootstrapToTry_.end()) {
    // With its old generation the moved entry would end nextBootstrap's search early, hiding newer
    // entries in front of it.
    i->generation = generation_;
    std::rotate(i, i + 1, bootstrapToTry_.end());
    return true;
  }
  if (triedBootstrap_.count(plat::String(url))) return false;
  vlog.debug("Adding Bootstrap URI: %s", url);
  bootstrapToTry_.push_back(Entry{plat::String(url), number, generation_});
  return true;
}

void BootstrapProgress::load(const BootstrapConfig& config) {
  generation_++;
  maxBackoffSecs_ = config.maxBackoffSecs();
  plat::String forced(hostedDiscoveryOverrideParam().c_str());
  if (plat::strLen(forced) > 0) {
    addDiscovery(forced);
    return;
  }
  // One stream serves both lists and the Discovery shuffle draws first, so swapping the two could
  // change the bootstrap order of a given seed.
  rdr::PseudoRandomStream random(seed_, true);
  size_t added = 0;
  for (const plat::String& uri : config.discoveryUris()) added += addDiscovery(uri);
  shuffleTail(discoveryToTry_, added, random);
  added = 0;
  for (const plat::String& uri : config.bootstrapUris()) {
    // Two URIs and a count of 3 give six URLs, numbered 0 to 2 for each server.
    for (int n = 0; n < config.configCount(); n++) {
      plat::String url = plat::String::format("%s/%d", uri.c_str(), n);
      added += addBootstrap(url, uint32_t(n));
    }
  }
  shuffleTail(bootstrapToTry_, added, random);
}

const char* BootstrapProgress::nextBootstrap(const char* preferred) {
  PLAT_ASSERT(!bootstrapToTry_.empty());
  size_t last = bootstrapToTry_.size() - 1;
  if (preferred && std::strcmp(preferred, bootstrapToTry_[last].url) != 0) {
    uint32_t generation = bootstrapToTry_[last].generation;
    // Each load works at the back, so a generation is contiguous and the search may stop at the
    // first different one. Once the newest generation is used up, the last entry's older one is
    // searched.
    for (size_t i = last; i-- > 0 && bootstrapToTry_[i].generation == generation;) {
      if (std::strcmp(bootstrapToTry_[i].url, preferred) == 0) {
        std::swap(bootstrapToTry_[i], bootstrapToTry_[last]);
        break;
      }
    }
  }
  Entry e = std::move(bootstrapToTry_[last]);
  bootstrapToTry_.pop_back();
  currentBootstrap_ = std::move(e.url);
  currentIndex_ = int(e.number);
  triedBootstrap_.insert(currentBootstrap_);
  return currentBootstrap_;
}

const char* BootstrapProgress::nextDiscovery() {
  PLAT_ASSERT(!discoveryToTry_.empty());
  currentDiscovery_ = std::move(discoveryToTry_.back());
  discoveryToTry_.pop_back();
  triedDiscovery_.insert(currentDiscovery_);
  return currentDiscovery_;
}

template <typename Pred>
void BootstrapProgress::discard(const char* message, Pred drop) {
  // Stable, so the entries that stay keep their shuffled order.
  auto keep = std::stable_partition(bootstrapToTry_.begin(), bootstrapToTry_.end(),
                                    [&](const Entry& e) { return !drop(e); });
  for (auto i = keep; i != bootstrapToTry_.end(); ++i) {
    vlog.debug(message, i->url.c_str());
    triedBootstrap_.insert(std::move(i->url));
  }
  bootstrapToTry_.erase(keep, bootstrapToTry_.end());
}

void BootstrapProgress::requestFailed() {
  const char* url = currentBootstrap_.c_str();
  const char* slash = std::strrchr(url, '/');
  std::string server(url, slash ? size_t(slash - url) : std::strlen(url));
  discard("Request failed, blacklisting %s",
          [&](const Entry& e) { return plat::strStartsWith(e.url, server.c_str()); });
}

void BootstrapProgress::requestSucceeded() {
  discard("Request succeeded, discarding %s", [&](const Entry& e) {
    // After a URL numbered 2, only copies of 2 from the latest load go; a 2 left from an earlier
    // configuration stays.
    return int(e.number) == currentIndex_ && e.generation == generation_;
  });
}

}  // namespace hosted
