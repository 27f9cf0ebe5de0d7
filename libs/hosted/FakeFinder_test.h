// Test helper: Discovery as its clients see it. Each find is answered from a
// 0 ms timer, one per pass: with the reply set for the service (its
// "dsy/service-uri" the URI), else with a reply holding only the URI set for
// it, else it fails with "DSYNoService". What clients ask of it besides is
// recorded.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kqcore/base/plat/Timer.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedDiscoveryCallback.h"
#include "libs/hosted/HostedException.h"

namespace hosted::test {

class FakeFinder : public HostedServiceFinder, public plat::Timer::Callback {
 public:
  FakeFinder() : timer_(this) {}
  void find(const char* service, HostedDiscoveryCallback* callback) override {
    finds.push_back(service);
    pending_.push_back({service, callback});
    maxPending = std::max(maxPending, int(pending_.size()));
    if (answer) timer_.start(0);
  }
  void cancel(const char* service, HostedDiscoveryCallback* callback) override {
    cancels.push_back(service);
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->service == service && it->callback == callback) {
        pending_.erase(it);
        break;
      }
  }
  void rediscover(const char* service) override { rediscovers.push_back(service); }
  int blacklistUri(const char* uri) override {
    blacklisted.push_back(uri);
    return blacklistDelayMs;
  }
  bool handleTimeout(plat::Timer*) override {
    if (pending_.empty()) return false;
    Lookup l = pending_.front();
    pending_.pop_front();
    if (!pending_.empty()) timer_.start(0);
    auto reply = replies.find(l.service);
    auto uri = uris.find(l.service);
    if (reply != replies.end()) {
      BedMap& map = reply->second->asMap();
      l.callback->discovered(l.service.c_str(), map.get("dsy/service-uri").asString().value.c_str(),
                             map);
    } else if (uri != uris.end()) {
      BedMap map;
      map.setString("dsy/service-uri", uri->second.c_str());
      l.callback->discovered(l.service.c_str(), uri->second.c_str(), map);
    } else {
      l.callback->discoveryFailed(
          l.service.c_str(),
          HostedException(HostedException::kDiscovery, "DSYNoService", "Unable to find service"));
    }
    return false;
  }
  size_t pending() const { return pending_.size(); }

  std::map<std::string, std::string> uris;
  // Whole replies, each a BedMap with "dsy/service-uri".
  std::map<std::string, BedPtr> replies;
  // False: finds wait until the test lets them be answered.
  bool answer = true;
  std::vector<std::string> finds, cancels, rediscovers, blacklisted;
  int maxPending = 0;
  int blacklistDelayMs = 3605000;

  void release() {
    answer = true;
    timer_.start(0);
  }

 private:
  struct Lookup {
    std::string service;
    HostedDiscoveryCallback* callback;
  };
  std::deque<Lookup> pending_;
  plat::Timer timer_;
};

}  // namespace hosted::test
