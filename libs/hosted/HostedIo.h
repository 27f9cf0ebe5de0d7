// One viewer connection brokered by the Rendezvous service, seen by the rest
// of the server as an ordinary io::Io. The rendezvous connector creates it,
// feeds it the offer and answer of the brokering exchange and hands it to the
// server's acceptor once it reports ready. Inside, it finds a path to the
// viewer (connectivity checks over UDP, then SCTP over the winning pair; or,
// when that fails and the viewer asks for it, the TCP data relay) and then
// carries the RFB byte stream over it. Its input and output streams stay the
// same objects whichever transport ends up underneath.
//
// Life: created by the connector; after shutdown the object deletes itself
// (telling the handler when asked to), never from inside the call. Reports
// to the HostedIoCallback end with connectionFailed or connectionReady.
// Every result comes from a timer or a network callback, so owners may
// destroy or shut down objects from inside their callbacks.
//
// Log source "HostedIo", every line at debug level. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/io/IoShutdownPtr.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/WrapperOutStream.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/HostedAuditRequest.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedDiscoveryCallback.h"
#include "libs/hosted/HostedInStream.h"
#include "libs/hosted/HostedIoCallback.h"
#include "libs/hosted/HostedIoException.h"
#include "libs/hosted/HostedOfferCallback.h"
#include "libs/hosted/HostedRequestContext.h"
#include "libs/hosted/IceSender.h"
#include "libs/hosted/OfferManager.h"
#include "libs/hosted/PeerUserData.h"

namespace plat {
class IntParameter;
}

namespace hosted {

class IceDgram;
class PeerAddress;

// `_HostedSctpTimeoutSecs`: kept for the settings files; the accepting side
// arms no time-out of its own for the SCTP connect.
plat::IntParameter& hostedSctpTimeoutParam();

class HostedIo : public io::Io,
                 private plat::Timer::Callback,
                 private io::IoHandler,
                 private IceHandler,
                 private io::IoConnected,
                 private HostedAppDataCallback,
                 private HostedAuditCallback {
 public:
  // Where the connection reaches the viewer (`to`) and the relay it passes
  // through (`via`); both null until known.
  struct Path {
    plat::String to;
    plat::String via;
  };

  // The SCTP ports of the association over the checked pair.
  static constexpr int kSctpPort = 9899;
  static constexpr int kRelayRequestWaitMs = 15000;
  static constexpr int kRelayPeerJoinMs = 10000;
  static constexpr int kSecretLength = 16;
  static constexpr int kSecretHashLength = 16;

  // `client` and `discovery` only serve the success audit. `localPrincipal`
  // and `localId` are the context's principal name and business operation
  // identifier. `connTypes` / `offerConnTypes`: HostedConnType bits of the
  // attempt and of the viewer records its offer accepts (bit 0 of the latter
  // lets the checks learn new viewer addresses).
  HostedIo(plat::SharedPtr<HostedRequestContext> context, HostedIoCallback* callback,
           HostedOfferCallback* offerCallback, plat::SharedPtr<HostedClient> client,
           plat::SharedPtr<HostedServiceFinder> discovery,
           plat::SharedPtr<OfferManager> offerManager, const char* localPrincipal,
           const char* localId, uint32_t connTypes, uint32_t offerConnTypes);

  // This object as the offer callback knows it (prepareOffer, cancelOffer).
  HostedAppDataCallback* appDataCallback() noexcept { return this; }

  // The offer: a direct one from the offer manager, or one through a TURN
  // allocation with the values of the service's TURN request. An offer
  // manager that is not available reports offerReady with ok false.
  void startDirect();
  void startTurn(const char* turnUri, int64_t correlationId, const char* regionName,
                 int64_t bandwidth);
  // Names the viewer; once, before acceptAnswer (or a startDataRelay that
  // follows a relay offer). Either text may be null.
  void setPeerIdentity(const char* peerPrincipal, const char* peerDisplayText);
  // The viewer's peer-to-peer answer (a BED map) and application data.
  // Malformed BED throws BedException to the caller and changes nothing.
  void acceptAnswer(const BedPtr& answer, rdr::Bytes appData);
  // A Data-Relay channel (a BED map) and the viewer's application data;
  // abandons checks or an SCTP connect still running. Malformed BED throws
  // BedException to the caller; a channel address that is neither 4 nor 16
  // bytes fails this connection alone (connectionFailed).
  void startDataRelay(const BedPtr& channel, rdr::Bytes appData);

  // From the offer: the server's candidate records (each call replaces the
  // previous list).
  void localAddressesReady(const std::vector<PeerAddress>& records);

  // The RFB connection over this transport has been added: sends the
  // success audit event once. A failed audit ends the connection (the next
  // read throws the audit error).
  void reportConnSuccess();

  // The peer's name: the display text in brackets (URI-escaped), else
  // "[tvqcloud:<principal>]"; the indexed form adds ":1". Always bracketed,
  // so a cloud viewer never reads as a network address.
  static plat::String makePeerName(const char* principal, const char* displayText);
  static plat::String makePeerNameIndexed(const char* principal, const char* displayText);
  // The 16-byte hash by which the cloud names a connection's secret.
  static plat::MBuf<unsigned char> hashSecret(rdr::Bytes secret);

  // What the rendezvous connector reads and writes.
  const plat::SharedPtr<Path>& path() const noexcept { return path_; }
  const plat::SharedPtr<BedSeq>& localAddresses() const noexcept { return localAddresses_; }
  const plat::MBuf<unsigned char>& localSecret() const noexcept { return localSecret_; }
  const plat::String& peerPrincipal() const noexcept { return peerPrincipal_; }
  const plat::MBuf<unsigned char>& peerSecret() const noexcept { return peerSecret_; }
  const plat::MBuf<unsigned char>& sharedSecret() const noexcept { return sharedSecret_; }
  const plat::MBuf<unsigned char>& sessionId() const noexcept { return sessionId_; }
  // HostedConnType bit of the path in use (1 before one is known).
  int pathKind() const noexcept { return pathKind_; }
  void setDisplayName(const char* name) { displayName_ = plat::String(name); }
  const std::optional<PeerUserData>& peerUser() const noexcept { return peerUser_; }
  void setPeerUser(const PeerUserData& user) { peerUser_ = user; }

  // io::Io
  void setHandler(io::IoHandler* handler, bool wantReadable) override;
  void shutdown(bool flush, bool tellHandler) override;
  void markReadable() override;
  io::Dgram* dgram() override;
  const char* displayName() override;
  const char* peerEndpoint() override { return peerEndpoint_.c_str(); }
  const char* peerAddress() override { return peerName_.c_str(); }
  const char* myEndpoint() override { return myEndpoint_.c_str(); }
  void setTimeout(int /*ms*/) override {}
  // As the transport underneath (none yet: never blocked, no datagrams).
  bool outputBlocked() override;
  plat::SharedPtr<io::Dgram> createPortDgram(uint16_t localPort, uint16_t remotePort) override;
  // Kept for the transport that comes later.
  void setWipe(bool on) override;

 private:
  ~HostedIo() override;

  // plat::Timer::Callback
  bool handleTimeout(plat::Timer* timer) override;
  // io::IoHandler (installed on the transport)
  void ioReadable(io::Io* io) override;
  void ioWritable(io::Io* io) override;
  void ioShutdown(io::Io* io) override;
  // IceHandler
  void iceSucceeded() override;
  void iceFailed(const plat::Exception& e) override;
  // io::IoConnected
  void connected(io::IoConnector* connector, io::Io* io) override;
  void connectFailed(io::IoConnector* connector, const plat::Exception& e) override;
  // HostedAppDataCallback
  void appDataReady(rdr::Bytes reply) override;
  void appDataFailed(const plat::Exception& e) override;
  void appDataCancelled() override;
  // HostedAuditCallback
  void auditComplete() override;
  void auditFailed(const HostedException& error) override;

  static plat::String makeName(const char* principal, const char* displayText, int index);
  void startOffer(OfferManager::DirectOffer* offer);
  // The final reports: the callback is cleared first.
  void reportFailed(const HostedException& e);
  void reportReady();
  // Stops the checks, the relay wait and any connect, and drops the offer.
  void abandonPaths();
  // The end: the offer callback and the handler are told, then the object
  // deletes itself.
  void finish();

  std::optional<PeerUserData> peerUser_;
  plat::SharedPtr<HostedRequestContext> context_;
  plat::String peerEndpoint_, myEndpoint_;
  plat::String peerPrincipal_, localPrincipal_, peerId_, localId_;
  plat::String peerName_, localName_, displayName_;
  int peerIndex_ = -1;
  plat::SharedPtr<Path> path_;
  io::IoHandler* handler_ = nullptr;
  HostedInStream inStream_;
  rdr::WrapperOutStream outStream_;
  plat::Timer shutdownTimer_;
  std::unique_ptr<HostedAuditRequest> audit_;
  int auditStage_ = 0;
  HostedIoCallback* callback_;
  HostedOfferCallback* offerCallback_;
  plat::SharedPtr<OfferManager> offerManager_;
  std::unique_ptr<OfferManager::DirectOffer> offer_;
  uint32_t connTypes_, offerConnTypes_;
  plat::SharedPtr<BedSeq> localAddresses_;
  plat::MBuf<unsigned char> peerAppData_;
  plat::MBuf<unsigned char> peerSecret_;
  plat::MBuf<unsigned char> localSecret_;
  plat::MBuf<unsigned char> sharedSecret_;
  plat::MBuf<unsigned char> sessionId_;
  int pathKind_ = 1;
  plat::SharedPtr<IceDgram> iceDgram_;
  io::IoShutdownPtr iceIo_;
  std::unique_ptr<io::IoConnector> connector_;
  plat::Timer relayRequestTimer_;
  bool wantReadable_ = false;
  bool wipe_ = false;
  bool answered_ = false;
  bool shuttingDown_ = false;
};

}  // namespace hosted
