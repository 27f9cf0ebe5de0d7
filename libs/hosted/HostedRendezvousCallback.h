// How the rendezvous listener reports to its owner, the cloud access module.
#pragma once

#include "kqcore/base/plat/MBuf.h"

namespace hosted {

class HostedException;
class HostedRendezvous;

class HostedRendezvousCallback {
 public:
  // The listener has stopped for good; the owner may make a new one after
  // at most `maxBackoffSecs`.
  virtual void rendezvousFailed(HostedRendezvous* listener, const HostedException& error,
                                int maxBackoffSecs) = 0;
  // 0 idle (looking the service up), 1 polling (told with every poll sent),
  // 2 completing an offer.
  virtual void rendezvousStateChanged(HostedRendezvous* listener, int state) = 0;
  // A poll's reply was carried out: the service is reachable.
  virtual void rendezvousPolled() = 0;
  // A connector has begun connecting to a viewer.
  virtual void rendezvousConnecting(HostedRendezvous* /*listener*/) {}
  virtual ~HostedRendezvousCallback() = default;
};

class HostedRendezvousRefreshCallback {
 public:
  // The service asked for a refresh; polling stays stopped until the owner
  // calls HostedRendezvous::refreshComplete.
  virtual void refreshRequested(const plat::MBuf<unsigned char>& applicationData) = 0;
  // The application data announced with every poll.
  virtual void getRefreshOfferData(plat::MBuf<unsigned char>& out) = 0;
  virtual ~HostedRendezvousRefreshCallback() = default;
};

}  // namespace hosted
