// Failed authentications per host, and a block of connections from a host
// that reached `BlacklistThreshold` failures: `BlacklistTimeout` seconds at
// first, doubling each time the host is blocked again, up to 24 hours.
//
// Hosts are numeric address texts as io::Io::peerAddress gives them. Every
// loopback address counts as one host, and IPv6 hosts count per /64 prefix.
//
// Protocol of the owner: connectAttempt when a connection arrives (a true
// result means close it at once; nothing more is called for it); every
// attempt let through ends in exactly one of authFailed or connectionClosed;
// authSucceeded comes before that connection's connectionClosed.
//
// Used on the thread of the event loop that owns the connections; no lock.
#pragma once

#include <map>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"

namespace plat {
class IntParameter;
class LogSrc;
}  // namespace plat

namespace io {

class Blacklist {
 public:
  // The longest block: a doubling timeout stops growing here.
  static constexpr plat::Time kMaxTimeout = plat::Time(24) * 3600 * plat::kTimeUnitsPerSec;

  using Clock = plat::Time (*)();

  // Messages go to the owner's log source.
  explicit Blacklist(plat::LogSrc& log);

  // True when the connection must be rejected.
  bool connectAttempt(const char* host);
  // End of an attempt without an authentication failure. A host without an
  // open attempt is a fatal assertion.
  void connectionClosed(const char* host);
  // End of an attempt by a failed authentication (same assertion).
  void authFailed(const char* host);
  // Clears the host's failures and block.
  void authSucceeded(const char* host);
  bool isBlacklisted(const char* host) const;

  // The length of the block after one of `timeout`: doubled up to
  // kMaxTimeout (a larger configured start stays). Also the root
  // coprocess's growing delay of failed password checks.
  static plat::Time grownTimeout(plat::Time timeout);

  // Monotonic clock used for blocks (tests replace it).
  void setClock(Clock clock) noexcept { clock_ = clock; }

  static plat::IntParameter& thresholdParam();
  static plat::IntParameter& timeoutParam();

 private:
  struct Entry {
    bool rejectLogged = false;
    int ready = 0;
    int marks = 0;
    plat::Time blockedUntil = 0;
    plat::Time timeout = 0;
  };
  using Map = std::map<plat::String, Entry, plat::StringLess>;

  // The key under which a host is counted.
  static plat::String hostKey(const char* host);
  void startBlock(Entry& e, plat::Time now);

  Map entries_;
  plat::LogSrc& log_;
  Clock clock_;
};

}  // namespace io
