// Where Discovery's first address comes from: the sequence that hands out
// initial Discovery URIs one at a time (from the built-in or a fetched
// bootstrap configuration), and the interface through which it answers.
#pragma once

namespace hosted {

class HostedException;

class HostedBootstrapCallback {
 public:
  // The next Discovery URI to try.
  virtual void bootstrapComplete(const char* uri) = 0;
  // No URI is left; `error` says why.
  virtual void bootstrapFailed(const HostedException& error) = 0;
  virtual ~HostedBootstrapCallback() = default;
};

// What the Discovery client asks of the sequence. Every answer goes to the
// sequence's HostedBootstrapCallback, never from inside the call.
class DiscoveryUriSource {
 public:
  // Delivers the next URI to try, or starts a new walk when none is left.
  virtual void start() = 0;
  // The longest retry delay (seconds) of the configuration in use.
  virtual int maxBackoffSecs() const = 0;
  // The error reported by bootstrapFailed should the sequence give up.
  virtual void setLastError(const HostedException& error) = 0;
  virtual ~DiscoveryUriSource() = default;
};

}  // namespace hosted
