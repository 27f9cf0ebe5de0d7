// The UDP addresses a peer-to-peer offer advertises: one fresh socket per
// local address (host candidates) and, when a STUN Binding exchange with the
// cloud's STUN server shows a NAT, the exchange's socket with its external
// address (a server-reflexive candidate).
//
// The server, its credentials and how long they stay valid come from
// Discovery ("stun") and are cached for all requesters. A failed send, a
// time-out or a failure while reading marks the service down for 30
// minutes, during which requests get host candidates only; every requester
// gets its host candidates in any case.
//
// Settings: `_HostedStunRetransmitTime` (first retransmission, ms),
// `_HostedStunMaxTime` (ms from the first send), `_HostedStunMaxAddrs`
// (local addresses kept per family), each read when it is needed.
//
// Single-threaded, on the application loop; results always come from a
// timer, never from inside getCandidates.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/IpResolver.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/hosted/HostedDiscoveryCallback.h"
#include "libs/hosted/native/Stun.h"

namespace plat {
class IntParameter;
}

namespace hosted {

plat::IntParameter& hostedStunRetransmitTimeParam();
plat::IntParameter& hostedStunMaxTimeParam();
plat::IntParameter& hostedStunMaxAddrsParam();

// How long a failing STUN or TURN service is left alone.
constexpr int kServiceDownMs = 1800000;

using HostSockets = std::vector<plat::SharedPtr<io::UdpDgram>>;
// A socket and the address at which the STUN server saw it.
using ReflexiveSockets = std::vector<std::pair<plat::SharedPtr<io::UdpDgram>, io::IpInfo>>;

class HostedStunCallback {
 public:
  virtual void stunComplete(HostSockets& hostSockets, ReflexiveSockets& reflexiveCandidates) = 0;
  virtual ~HostedStunCallback() = default;
};

class HostedStun : public HostedDiscoveryCallback,
                   public plat::Timer::Callback,
                   public io::IpResolver::Callback {
 public:
  static constexpr const char* kService = "stun";

  explicit HostedStun(plat::SharedPtr<HostedServiceFinder> discovery);
  // Reports nothing.
  ~HostedStun() override;
  HostedStun(const HostedStun&) = delete;
  HostedStun& operator=(const HostedStun&) = delete;

  // Starts an attempt for the callback unless it has one.
  void getCandidates(HostedStunCallback* callback);
  // Drops the callback's attempt without a report; allowed inside its
  // stunComplete.
  void cancel(HostedStunCallback* callback);

  // The local addresses offers may use: up, not loopback, no IPv6
  // link-local, at most `_HostedStunMaxAddrs` of each family. Throws
  // plat::Exception when they cannot be listed.
  static void getLocalAddresses(std::vector<io::IpInfo>& out);

  bool serviceDown() const { return serviceDownTimer_.isArmed(); }
  int attemptCount() const { return int(attempts_.size()); }

  void discovered(const char* service, const char* uri, const BedMap& reply) override;
  void discoveryFailed(const char* service, const HostedException& error) override;
  void resolved(io::IpResolver* resolver, const std::vector<io::IpInfo>& addresses) override;
  void resolveFailed(io::IpResolver* resolver, const plat::Exception& e) override;
  void resolverDestroyed(io::IpResolver* resolver) override;
  bool handleTimeout(plat::Timer* timer) override;

 private:
  class Attempt;

  void startAll();
  void finishAll();
  void clearDetails();
  void markDown();
  void findService();
  void report(Attempt* attempt);

  plat::SharedPtr<HostedServiceFinder> discovery_;
  std::vector<std::unique_ptr<Attempt>> attempts_;
  bool waitingForDiscovery_ = false;
  plat::Timer serviceDownTimer_;
  plat::Timer expiryTimer_;
  plat::SecureString stunUsername_;
  plat::SecureString stunPassword_;
  plat::String stunServer_;
  io::IpResolver* resolver_ = nullptr;
};

}  // namespace hosted
