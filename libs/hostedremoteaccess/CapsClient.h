// What every capability request of a server shares: the cloud client they
// go through, where their addresses come from, the address per capability
// key that last worked (later requests go there first), and the longest
// retry delay the cloud configuration allows. Main thread only.
#pragma once

#include "kqcore/base/plat/String.h"

namespace hosted {
class HostedClient;
}

namespace hostedremoteaccess {

class CapsUrlSourceFactory;

class CapsClient {
 public:
  static constexpr unsigned kKeyCount = 4;
  static constexpr unsigned kDirectoryKey = 1;  // "enterprise/directory-uris"

  // Neither is owned.
  CapsClient(hosted::HostedClient& client, CapsUrlSourceFactory& sources, unsigned maxRetrySecs);
  virtual ~CapsClient() = default;
  CapsClient(const CapsClient&) = delete;
  CapsClient& operator=(const CapsClient&) = delete;

  // The key's name; 4 or more is a fatal assertion.
  static const char* keyName(unsigned index);
  // Null when none is recorded.
  const char* getUrl(unsigned index) const;
  void recordUrl(unsigned index, const char* url, unsigned maxRetrySecs);
  void forgetUrl(unsigned index);

  unsigned maxRetrySecs() const noexcept { return maxRetrySecs_; }
  hosted::HostedClient& hostedClient() const noexcept { return client_; }
  CapsUrlSourceFactory& sources() const noexcept { return sources_; }

 private:
  hosted::HostedClient& client_;
  CapsUrlSourceFactory& sources_;
  plat::String urls_[kKeyCount];
  unsigned maxRetrySecs_;
};

}  // namespace hostedremoteaccess
