// One RADIUS authentication exchange for one viewer connection, on the main
// loop: Access-Requests over UDP to a list of servers, resends to each
// address, fall-back from server to server, and the checked answer (Accept,
// Reject, Challenge) or the failure reported to the owner.
//
// The schedule: a server entry is resolved (the resolver pool, limited to
// the bind address's family), its packets are spread over its addresses
// (ceil(packets per server / addresses) each, where packets per server is
// max(1, min(time-out, packets))), `interval` seconds apart, and after the
// last packet to an address the client waits max(interval, time-out -
// packets per address) seconds before it moves on. A new server entry gets a new request
// (identifier and authenticator); resends repeat it byte for byte.
//
// An answer counts only when it comes from an address and port the current
// request went to and passes checkRadiusAnswer; anything else is read and
// dropped without a word. After any answer the exchange is tied to the one
// address that answered: the answer to a challenge goes there alone, under
// the same server entry, with no fall-back.
//
// The owner may delete the client from inside any of its callbacks; the
// client touches nothing of itself after calling out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/IpResolver.h"
#include "kqcore/base/plat/LogBurst.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/plat/Timer.h"

namespace plat {
class IntParameter;
}

namespace io {
class UdpDgram;
}

namespace intText {

struct RadiusAnswer;

class RadiusClientCallback {
 public:
  virtual ~RadiusClientCallback() = default;
  // An Access-Challenge; the joined Reply-Message text or null.
  virtual void radiusChallenge(const char* message) = 0;
  // Access-Accept (true, null) or Access-Reject (false, the joined
  // Reply-Message text or null).
  virtual void radiusResult(bool accepted, const char* message) = 0;
  // No usable answer: plat::TimedOut "RADIUS request(s) timed out" when
  // every server stayed silent, else the last failure.
  virtual void radiusFailed(const plat::Exception& e) = 0;
};

// The server entry that answered last, shared by the clients of one
// verifier: it is tried first by the next client for an hour.
class RadiusLastServer {
 public:
  static constexpr plat::Time kValidity = 3600 * plat::kTimeUnitsPerSec;
  using Clock = plat::Time (*)();

  // The monotonic clock unless a test puts in its own.
  explicit RadiusLastServer(Clock clock = nullptr);

  // The entry while it is valid, else null (an expired one is cleared).
  const char* get();
  // A different entry, or any after expiry, starts a new hour; the same one
  // again keeps its time.
  void record(const char* server);

 private:
  Clock clock_;
  plat::String server_;
  plat::Time time_ = 0;
};

class RadiusClient : public plat::Timer::Callback,
                     public io::IpResolver::Callback,
                     public io::DgramHandler {
 public:
  static constexpr int kDefaultPort = 1812;

  // `protocol` 0 CHAP, 1 PAP; `nasId` may be null or empty, in which case
  // `bindAddress` must be given (it is copied; null for none).
  RadiusClient(RadiusLastServer* lastServer, RadiusClientCallback* callback,
               const std::vector<plat::String>& servers, int protocol, const char* nasId,
               const plat::MBuf<unsigned char>& secret, const io::IpInfo* bindAddress,
               int timeoutSecs, int requestPackets, int intervalSecs);
  ~RadiusClient() override;

  // Starts an exchange with a new request (a second start while one runs is
  // the fatal assertion "!running"). The first call carries the viewer's
  // password, later ones the answers to challenges.
  void start(const char* userName, const char* password);

  bool running() const noexcept { return running_; }
  // A name resolution is outstanding.
  bool resolving() const noexcept { return resolver_ != nullptr; }

  bool handleTimeout(plat::Timer* timer) override;
  void resolved(io::IpResolver* resolver, const std::vector<io::IpInfo>& addresses) override;
  void resolveFailed(io::IpResolver* resolver, const plat::Exception& e) override;
  void resolverDestroyed(io::IpResolver* resolver) override;
  void dgramReadable(io::Dgram* dgram) override;

  // The request as it is sent (for tests).
  const plat::MBuf<unsigned char>& request() const noexcept { return request_; }

  // `_RadiusTestDelay` (seconds, hidden): with test features enabled, every
  // packet leaves that much later.
  static plat::IntParameter& testDelayParam();

 private:
  // A packet held back by the test delay.
  struct Delayed {
    explicit Delayed(plat::Timer::Callback* cb) : timer(cb) {}
    plat::Timer timer;
    plat::MBuf<unsigned char> packet{0, true};
    io::IpInfo dest;
  };

  void buildRequest();
  // Arms the timer after a send.
  void armAfterSend();
  void send();
  void transmit(const plat::MBuf<unsigned char>& packet, const io::IpInfo& dest);
  void sendFailed(const plat::Exception& e);
  void step();
  void nextServer();
  void deleteDelayTimers();
  bool fromRequestPeer(const io::IpInfo& source) const;
  void accepted(RadiusAnswer& answer, const io::IpInfo& source);
  // Logs how many answers the exchange refused for their Message-Authenticator.
  void endRefusedBurst();

  RadiusLastServer* lastServer_;
  RadiusClientCallback* callback_;
  int protocol_;
  plat::String nasId_;
  plat::MBuf<unsigned char> secret_{0, true};
  std::unique_ptr<io::IpInfo> bindAddress_;
  uint8_t nextId_;
  plat::SecureString userName_;
  plat::SecureString password_;
  std::vector<io::IpInfo> addresses_;
  std::vector<plat::String> servers_;
  std::unique_ptr<io::IpInfo> currentAddress_;
  plat::String currentServer_;
  int timeoutSecs_;
  int packetsPerAddress_ = 0;
  int packetsPerServer_;
  int resendsLeft_ = 0;
  int intervalSecs_;
  plat::Timer timer_;
  io::IpResolver* resolver_ = nullptr;
  std::unique_ptr<io::UdpDgram> socket_;
  plat::LogBurst refused_;
  bool running_ = false;
  plat::MBuf<unsigned char> request_{0, true};
  plat::MBuf<unsigned char> challengeState_{0, true};
  std::vector<std::unique_ptr<Delayed>> delayTimers_;
  // Where the current request has been sent: only these may answer it.
  std::vector<io::IpInfo> requestPeers_;
};

}  // namespace intText
