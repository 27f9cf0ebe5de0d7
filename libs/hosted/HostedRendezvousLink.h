// What a rendezvous connector needs of its brokered connection, so that the
// listener and its connectors can be driven without the network path
// underneath (the listener's tests give their own links).
#pragma once

#include <cstdint>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/hosted/Bed.h"

namespace io {
class Io;
}

namespace hosted {

class HostedAppDataCallback;
class HostedIoCallback;
class OfferManager;
struct PeerUserData;

class HostedRendezvousLink {
 public:
  // Shuts the connection down (no flush, nobody told) unless released.
  virtual ~HostedRendezvousLink() = default;

  virtual void startDirect() = 0;
  virtual void startTurn(const char* rendezvousUri, int64_t completeCorrelationId,
                         const char* regionName, int64_t bandwidth) = 0;
  // Either text may be null.
  virtual void setPeerIdentity(const char* principal, const char* displayText) = 0;
  // May throw (a malformed answer or channel).
  virtual void acceptAnswer(const BedPtr& answer, rdr::Bytes appData) = 0;
  virtual void startDataRelay(const BedPtr& channel, rdr::Bytes appData) = 0;

  // Where the offer callback answers.
  virtual HostedAppDataCallback* appDataCallback() = 0;
  // The server's records and its half of the secret, for the offer.
  virtual plat::SharedPtr<BedSeq> localAddresses() = 0;
  virtual const plat::MBuf<unsigned char>& localSecret() = 0;
  // The viewer's principal, and the hash of its half of the secret (empty
  // until its answer arrived).
  virtual const char* peerPrincipal() = 0;
  virtual plat::MBuf<unsigned char> peerSecretHash() = 0;
  // The address the viewer is reached at and the relay on the way; either
  // may be null.
  virtual const char* pathTo() = 0;
  virtual const char* pathVia() = 0;
  virtual void setPeerUser(const PeerUserData& user) = 0;
  virtual void setDisplayName(const char* name) = 0;

  // The transport: its flags and display name are set before the hand-over.
  virtual io::Io* io() = 0;
  // Gives the transport up to the caller; the link is empty afterwards.
  virtual io::Io* release() = 0;
};

// Makes the brokered connection of a new connector. `types` and `allowed`
// are its connection types and those it may accept (HostedConnType bits).
class HostedRendezvousLinkFactory {
 public:
  virtual ~HostedRendezvousLinkFactory() = default;
  virtual HostedRendezvousLink* makeLink(HostedIoCallback* callback, uint32_t types,
                                         uint32_t allowed) = 0;
};

class HostedRendezvous;

// The real brokered connections (HostedIo) of the listener's context,
// client, discovery, offer manager and offer callback.
HostedRendezvousLinkFactory* makeHostedIoLinks(HostedRendezvous& listener);

}  // namespace hosted
