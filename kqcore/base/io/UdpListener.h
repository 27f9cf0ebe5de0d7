// The listener through which viewers reach the server over UDP. It binds one
// io::UdpDgram per listening address on one port, with packet information
// on, and turns every remote peer (its source address and the local address
// its datagrams arrive at) into a per-peer datagram transport carrying the
// peer's reliable-datagram stack (UdpPeerStack.h). Each association
// completed there comes back as a connected io::Io, passes the client filter
// and goes to the acceptor.
//
// A source becomes a peer only with a datagram that its stack says is worth
// one (UdpPeerStackCallback::opensPeer: a valid COOKIE ECHO); anything else
// from a new source is answered, when at all, without keeping anything, so
// that spoofed sources cannot fill the table. At most 1000 peers, and at
// most 64 from one source address; a newcomer
// beyond either limit takes the place of the oldest peer (of that address,
// or of all) that has no association yet, so that one host writing from
// many ports cannot lock other viewers out. A peer without an association
// 5000 ms after its first datagram is forgotten. A source the client filter
// rejects never gets a peer. Any change of the configuration stops everything, ends every peer
// with io::DgramAbortException ("UDP configuration changed") and binds
// again.
//
// Everything runs on the thread of the event loop that watches the sockets.
// Logs on "UdpListener".
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/IpFilter.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"

namespace io {

class UdpDgram;

// A listen address that is no numeric address; type "UdpAddrParseError".
class UdpAddrParseError : public plat::Exception {
 public:
  explicit UdpAddrParseError(const char* text);
};

class UdpListener : public Listener, public DgramHandler {
 public:
  static constexpr int kMaxPeers = 1000;
  static constexpr int kMaxPeersPerAddress = 64;
  static constexpr int kPeerTimeoutMs = 5000;
  static constexpr int kSctpPort = 9899;

  class PeerDgram;
  class PeerListener;

  // Stores the settings and listens. With a port, an acceptor and no socket
  // bound, throws plat::Exception "unable to create listening sockets".
  UdpListener(int port, IoAcceptor* acceptor, bool reusePort);
  ~UdpListener() override;
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // Also the client filter's acceptor. Listens again when it changes
  // between null and not null, or when nothing is bound.
  void setAcceptor(IoAcceptor* acceptor) override;
  // Each listens again when the value changed or nothing is bound.
  void setPort(int port);
  // Also rebuilds the client filter: none while on, the stored rules
  // again once off.
  void setLocalhostOnly(bool on);
  // Numeric addresses separated by commas or spaces; null or empty: the
  // any-addresses.
  void setListenAddresses(const char* list);
  // IpFilter rules, or null for none (also none while localhost only is
  // on). Listens again when nothing is bound or the set of families let
  // through changed. Rules that do not parse are refused with the
  // filter's plat::Exception naming the rule; they stay in force all the
  // same and reject every peer.
  void setClientFilter(const char* rules);
  void setIpFilter(const char* rules) { setClientFilter(rules); }

  // Stops everything, ends all peers and binds again; failures are stored
  // for throwListenError and logged, and leave nothing bound.
  void listen();
  // Re-raises the stored listen error (system, address-parse, other, in
  // that order of preference); returns when there is none.
  void throwListenError();
  // The numeric addresses listened on, an any-address standing for the
  // host's interface addresses of its family; no duplicates.
  std::vector<plat::String> listeningAddresses();
  // Some socket is bound to other than 127.0.0.1 or ::1.
  bool isListeningExternally();

  // A listening socket is readable: takes at most `DgramBatchSize`
  // datagrams and hands each to its peer.
  void dgramReadable(Dgram* socket) override;

  // How long a new peer may go without an association (default 5000 ms);
  // applies to peers created afterwards.
  void setPeerTimeout(int ms) { peerTimeoutMs_ = ms; }

  int peerCount() const noexcept { return int(peers_.size()); }
  int socketCount() const noexcept { return int(sockets_.size()); }
  // The bound sockets in binding order.
  const std::vector<plat::SharedPtr<UdpDgram>>& sockets() const noexcept { return sockets_; }

 private:
  friend class PeerListener;

  void stopListening(bool abortPeers);
  void listenOn(const IpInfo& address);
  bool familyLetThrough(int addressLength) const;
  // The filter from the stored rules: none without rules or while localhost
  // only is on.
  void rebuildFilter();
  // Makes a place in the peer table for a newcomer from `source`; false when
  // every candidate has an association.
  bool makeRoomFor(const IpInfo& source);
  void deliver(UdpDgram* socket, const rdr::Bytes& datagram, plat::Time now);
  // From a peer's stack.
  void acceptFromPeer(PeerListener* peer, Io* io);
  void removePeer(PeerListener* peer);

  plat::String listenAddresses_;
  int port_;
  bool localhostOnly_ = false;
  bool reusePort_;
  IoAcceptor* acceptor_;
  IpInfo scratchSource_;
  PktInfo scratchPktInfo_;
  plat::String lastRecvError_;
  plat::String filterText_;
  std::unique_ptr<IpFilter> filter_;
  std::optional<plat::SystemException> systemError_;
  std::optional<UdpAddrParseError> parseError_;
  std::optional<plat::Exception> otherError_;
  std::vector<plat::SharedPtr<UdpDgram>> sockets_;
  std::vector<plat::SharedPtr<PeerListener>> peers_;
  int peerTimeoutMs_ = kPeerTimeoutMs;
  // Counts rebinds, so that a batch notices its socket went away.
  unsigned generation_ = 0;
};

// The datagram transport of one remote peer: sends through the listening
// socket from the local address the peer wrote to; receives what the
// listener hands it. After a rebind it has no socket and sending throws
// io::DgramAbortException ("UDP configuration changed").
class UdpListener::PeerDgram : public Dgram {
 public:
  PeerDgram(const plat::SharedPtr<UdpDgram>& socket, const IpInfo& remote, const IpInfo& local,
            const PktInfo& pktInfo);
  ~PeerDgram() override;

  void send(int count, const rdr::Bytes* ranges) override;
  int sendBatch(int count, const DgramOut* dgrams) override;
  // The datagram being delivered, once; nothing otherwise.
  std::optional<rdr::Bytes> receive() override;
  void setHandler(DgramHandler* handler) override { handler_ = handler; }
  const char* peerEndpoint() override;
  const char* displayName() override;
  const char* resolvedPeerEndpoint() override { return peerEndpoint(); }
  const char* peerAddress() override;
  const char* myEndpoint() override;
  // Towards the remote address; 0 without a socket.
  int mtu() override;
  int maxRecvSize() override { return maxRecvSize_; }
  void raiseMaxRecvSize(int size) override;
  void* attachment() override { return attachment_; }
  void setAttachment(void* attachment) override { attachment_ = attachment; }
  // The last datagram the listener handed this peer.
  plat::Time lastReceived() override { return lastReceived_; }

  const IpInfo& remote() const noexcept { return remote_; }
  const IpInfo& local() const noexcept { return local_; }
  bool aborted() const noexcept { return !socket_; }

 private:
  friend class UdpListener;

  // Makes the datagram the pending one for the handler's dgramReadable;
  // `now` is when the batch it came in began.
  void deliver(const rdr::Bytes& datagram, plat::Time now);
  void abort();

  plat::SharedPtr<UdpDgram> socket_;
  IpInfo remote_;
  IpInfo local_;
  PktInfo pktInfo_;
  plat::String displayName_;
  DgramHandler* handler_ = nullptr;
  std::optional<rdr::Bytes> pending_;
  int maxRecvSize_ = 0;
  void* attachment_ = nullptr;
  plat::Time lastReceived_ = 0;
};

}  // namespace io
