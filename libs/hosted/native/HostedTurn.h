// A TURN allocation for an offer that needs a relayed UDP path, in two
// stages: a reservation with the cloud's TURN service over HTTPS (the TURN
// server, a user name, an access token and a MAC key, all opaque and never
// logged), then the Allocate exchange with that server. Success hands over
// a ready TurnDgram over a TurnMux, the host sockets and, when the server saw
// the socket from another address than any local one, a server-reflexive
// candidate.
//
// An Allocate that cannot be sent or is never answered validly, and a
// failing receive, leave the TURN service alone for 30 minutes; requests
// fail at once meanwhile. `_HostedTurnMaxTime` bounds one Allocate
// exchange.
//
// Single-threaded, on the application loop; every outcome comes from a
// timer, after the attempt is gone, so a callback may start, cancel or
// destroy anything.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/hosted/HostedException.h"
#include "libs/hosted/native/HostedStun.h"

namespace plat {
class IntParameter;
}

namespace hosted {

class HostedClient;
class HostedRequestContext;
class TurnDgram;
class TurnMux;

plat::IntParameter& hostedTurnMaxTimeParam();

extern const char* const kCodeTurnReservationFailed;  // "TRNReservationFailed"
extern const char* const kCodeTurnAllocationFailed;   // "TRNAllocationFailed"
extern const char* const kCodeTurnNoCompletionTask;   // "TRNNoCompletionTask"

// Kind Rendezvous, with the code's own text.
class HostedTurnException : public HostedException {
 public:
  explicit HostedTurnException(const char* code);
};

// The allocation's socket and the address at which the TURN server saw it.
struct ReflexiveCandidate {
  plat::SharedPtr<TurnMux> mux;
  io::IpInfo mappedAddress;
};

class HostedTurnCallback {
 public:
  virtual void turnSucceeded(HostSockets& hostDgrams,
                             std::vector<ReflexiveCandidate>& reflexiveCandidates,
                             plat::SharedPtr<TurnDgram> turnDgram) = 0;
  virtual void turnFailed(const HostedTurnException& error) = 0;
  virtual ~HostedTurnCallback() = default;
};

class HostedTurn : public plat::Timer::Callback {
 public:
  HostedTurn(plat::SharedPtr<HostedRequestContext> context, plat::SharedPtr<HostedClient> client);
  // Every attempt goes without a report.
  ~HostedTurn() override;
  HostedTurn(const HostedTurn&) = delete;
  HostedTurn& operator=(const HostedTurn&) = delete;

  // Starts an attempt unless the callback has one. `regionName` may be
  // null; `bandwidth` (bytes per second) -1 asks for none.
  void request(const char* uri, int64_t correlationId, const char* regionName, int64_t bandwidth,
               HostedTurnCallback* callback);
  // Drops the callback's attempt without a report.
  void cancel(HostedTurnCallback* callback);

  bool serviceDown() const { return backoffTimer_.isArmed(); }
  int attemptCount() const { return int(attempts_.size()); }

  bool handleTimeout(plat::Timer*) override { return false; }

 private:
  class Attempt;

  // Takes the attempt out of the list; the caller owns it from then on.
  std::unique_ptr<Attempt> remove(Attempt* attempt);

  plat::SharedPtr<HostedRequestContext> context_;
  plat::SharedPtr<HostedClient> client_;
  plat::Timer backoffTimer_;
  std::vector<std::unique_ptr<Attempt>> attempts_;
};

}  // namespace hosted
