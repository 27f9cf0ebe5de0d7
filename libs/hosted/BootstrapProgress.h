// The order in which the bootstrap sequence tries the numbered configuration
// URLs of the bootstrap servers and the Discovery URIs. Each configuration
// that becomes known adds its URIs in a seeded shuffle; everything handed
// out, blacklisted or discarded is never offered again. A server that failed
// loses all its URLs; once one server delivered configuration N, the other
// servers' copies of N are dropped.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace hosted {

class BootstrapConfig;

// `_HostedDiscoveryOverride`: when set, the only Discovery URI, and no
// configuration URL is queued.
plat::StringParameter& hostedDiscoveryOverrideParam();

class BootstrapProgress {
 public:
  struct Entry {
    plat::String url;
    uint32_t number;
    uint32_t generation;
  };

  // `seedText` (the principal name, may be null) seeds the order.
  explicit BootstrapProgress(const char* seedText);

  void load(const BootstrapConfig& config);
  // The URL to try next: the last queued, or `preferred` when it waits among
  // the entries of the newest generation. The queue must not be empty.
  const char* nextBootstrap(const char* preferred);
  // The queue must not be empty.
  const char* nextDiscovery();
  // Drops every queued URL of the server of the URL handed out last.
  void requestFailed();
  // Drops the other servers' copies of the configuration handed out last.
  void requestSucceeded();

  const std::vector<Entry>& bootstrapToTry() const noexcept { return bootstrapToTry_; }
  const std::vector<plat::String>& discoveryToTry() const noexcept { return discoveryToTry_; }
  int maxBackoffSecs() const noexcept { return maxBackoffSecs_; }
  uint64_t seed() const noexcept { return seed_; }

 private:
  bool addDiscovery(const char* uri);
  bool addBootstrap(const char* url, uint32_t number);
  // Moves the entries matching `drop` to the tried set, logging each.
  template <typename Pred>
  void discard(const char* message, Pred drop);

  uint64_t seed_;
  plat::String currentBootstrap_;
  plat::String currentDiscovery_;
  int currentIndex_ = -1;
  std::vector<Entry> bootstrapToTry_;
  std::vector<plat::String> discoveryToTry_;
  plat::StringSet triedBootstrap_;
  plat::StringSet triedDiscovery_;
  int maxBackoffSecs_ = -1;
  uint32_t generation_ = 0;
};

}  // namespace hosted
