// Where a named cloud service lives: the interface through which the cloud
// clients ask Discovery, and through which the answer comes back.
#pragma once

namespace hosted {

class BedMap;
class HostedException;

class HostedDiscoveryCallback {
 public:
  // `reply` is the whole decoded Discovery reply.
  virtual void discovered(const char* service, const char* uri, const BedMap& reply) = 0;
  virtual void discoveryFailed(const char* service, const HostedException& error) = 0;
  virtual ~HostedDiscoveryCallback() = default;
};

// The look-up side of Discovery, as its clients use it.
class HostedServiceFinder {
 public:
  // The answer always comes later, never from inside the call.
  virtual void find(const char* service, HostedDiscoveryCallback* callback) = 0;
  // Unregisters the callback; nothing more reaches it for the service.
  virtual void cancel(const char* service, HostedDiscoveryCallback* callback) = 0;
  // Forgets what is known of the service, for a URI that stopped working.
  virtual void rediscover(const char* service) = 0;
  // Keeps Discovery from handing out the URI's server for a while; returns
  // the delay (ms) after which the caller may try again.
  virtual int blacklistUri(const char* uri) = 0;
  virtual ~HostedServiceFinder() = default;
};

}  // namespace hosted
