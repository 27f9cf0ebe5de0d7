// How a brokered connection reports to its owner, the rendezvous connector.
#pragma once

#include "kqcore/base/rdr/InStream.h"

namespace hosted {

class HostedException;
class HostedIo;

class HostedIoCallback {
 public:
  virtual ~HostedIoCallback() = default;
  // The connection's own offer records are ready (`ok` false: no direct
  // offer can be made).
  virtual void offerReady(HostedIo* connection, bool ok, int addressCount) = 0;
  // The application data for the offer.
  virtual void appDataReply(HostedIo* connection, rdr::Bytes reply) = 0;
  // Asks for a Data-Relay channel; a connection in the accepting role, the
  // only kind this server makes, never asks.
  virtual void requestRelay(HostedIo* connection) = 0;
  // Final reports: nothing reaches the callback after either.
  virtual void connectionFailed(HostedIo* connection, const HostedException& e) = 0;
  virtual void connectionReady(HostedIo* connection) = 0;
};

}  // namespace hosted
