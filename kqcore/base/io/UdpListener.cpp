/*
 * Sorts datagrams arriving on shared UDP sockets into per-peer transports and passes the
 * connections their stacks complete to one acceptor. A readable socket enters at dgramReadable,
 * which reads a bounded batch; deliver finds or creates the peer, and the peer's transport calls
 * the handler set on it. Connections travel back through PeerListener::ioAccept to acceptFromPeer.
 * Settings that affect the binding go through listen, which tears down sockets and peers before it
 * binds again, and the generation counter tells a running batch about it. Callbacks may remove
 * peers or rebind in mid-call, so locally held shared pointers keep the objects in use alive.
 */
#include "kqcore/base/io/UdpListener.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/io/HostAddresses.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/io/UdpParams.h"
#include "kqcore/base/io/UdpPeerStack.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {

// One remote peer: its datagram transport, its stack and its time-out.
class UdpListener::PeerListener : public plat::Timer::Callback,
                                  public IoAcceptor,
                                  public UdpPeerEvents {
 public:
  PeerListener(UdpListener* owner, const plat::SharedPtr<UdpDgram>& socket, const IpInfo& remote,
               const IpInfo& local, const PktInfo& pktInfo, int timeoutMs)
      : remote_(remote),
        pktInfo_(pktInfo),
        dgram_(new PeerDgram(socket, remote, local, pktInfo)),
        owner_(owner),
        timer_(this) {
    // Without a factory the peer has no stack, so associated() stays false and the time-out
    // removes it.
    if (UdpPeerStackCallback* factory = udpPeerStackCallback())
      stack_.reset(factory->makeUdpPeerStack(plat::SharedPtr<Dgram>(dgram_), this, this,
                                             socket->pmtuDiscovery()));
    timer_.start(timeoutMs);
  }
  // The timer stops first, then the stack goes, then the transport.
  ~PeerListener() override = default;

  // Both halves must agree: one remote address writing to two local addresses of this host makes
  // two peers, because replies have to leave from the address each was written to.
  bool matches(const IpInfo& source, const PktInfo& pktInfo) const {
    return remote_ == source && pktInfo_ == pktInfo;
  }
  bool associated() const { return stack_ && stack_->hasAssociations(); }
  PeerDgram* dgram() const { return dgram_.get(); }
  const plat::SharedPtr<PeerDgram>& sharedDgram() const { return dgram_; }
  const IpInfo& remote() const { return remote_; }

  // The stack hears of the failure while the transport still has its socket; only then is the
  // socket dropped, after which every send throws.
  void abort() {
    if (stack_) stack_->failAll(DgramAbortException());
    dgram_->abort();
  }

  // Matters only until the first association: a peer that has one when the timer fires stays, and
  // later goes through peerIdle, a full table or a rebind.
  bool handleTimeout(plat::Timer*) override {
    if (associated()) return false;
    owner_->removePeer(this);  // deletes this
    return false;
  }
  void ioAccept(Io* io) override { owner_->acceptFromPeer(this, io); }
  void peerIdle(UdpPeerStack*) override { owner_->removePeer(this); }

 private:
  IpInfo remote_;
  PktInfo pktInfo_;
  // Members are destroyed in reverse order of declaration, so the order dgram_, stack_, timer_ is
  // what makes the destructor work; moving one changes the teardown.
  plat::SharedPtr<PeerDgram> dgram_;
  std::unique_ptr<UdpPeerStack> stack_;
  UdpListener* owner_;
  plat::Timer timer_;
};

namespace {

// "[type] text", cut to 256 bytes.
plat::String displayText(const plat::Exception& e) {
  char text[plat::Exception::kTextSize];
  e.display(text, sizeof text);
  return plat::String(text);
}

// The same host: family and address bytes (a sender chooses the port and
// the IPv6 flow label freely).
bool sameHost(const IpInfo& a, const IpInfo& b) {
  int la = 0, lb = 0;
  const unsigned char* pa = a.binaryAddress(&la);
  const unsigned char* pb = b.binaryAddress(&lb);
  return a.family() == b.family() && la == lb && std::memcmp(pa, pb, size_t(la)) == 0;
}

}  // namespace

UdpAddrParseError::UdpAddrParseError(const char* text) : plat::Exception(text) {
  setType("UdpAddrParseError");
}

// ---- PeerDgram ----

UdpListener::PeerDgram::PeerDgram(const plat::SharedPtr<UdpDgram>& socket, const IpInfo& remote,
                                  const IpInfo& local, const PktInfo& pktInfo)
    : socket_(socket), remote_(remote), local_(local), pktInfo_(pktInfo) {}

const char* UdpListener::PeerDgram::displayName() {
  // Made when first asked for: the listener answers most new sources from a
  // transport that lives for one datagram.
  if (displayName_.isNull()) {
    try {
      displayName_ = remote_.describe("UDP");
    } catch (plat::Exception&) {
      // Stands in when the address cannot be described; port 5000 gives "::5000 (UDP)". Either
      // text is kept for later calls.
      displayName_ = plat::String::format("::%d (UDP)", remote_.port());
    }
  }
  return displayName_.c_str();
}

UdpListener::PeerDgram::~PeerDgram() = default;

void UdpListener::PeerDgram::send(int count, const rdr::Bytes* ranges) {
  if (!socket_) throw DgramAbortException();
  socket_->sendTo(count, ranges, remote_, &pktInfo_);
}

int UdpListener::PeerDgram::sendBatch(int count, const DgramOut* dgrams) {
  if (!socket_) throw DgramAbortException();
  return socket_->sendBatchTo(count, dgrams, remote_, &pktInfo_);
}

// Hands the datagram out once: a second call in the same callback gets nothing.
std::optional<rdr::Bytes> UdpListener::PeerDgram::receive() {
  std::optional<rdr::Bytes> d = pending_;
  pending_.reset();
  return d;
}

// Calls the handler synchronously, and the handler must fetch the datagram with receive() before
// it returns. With no handler set, the datagram is dropped.
void UdpListener::PeerDgram::deliver(const rdr::Bytes& datagram, plat::Time now) {
  pending_ = datagram;
  lastReceived_ = now;
  if (handler_) {
    try {
      handler_->dgramReadable(this);
    } catch (...) {
      pending_.reset();
      throw;
    }
  }
  // The bytes belong to the socket's buffer: never hand them out later.
  pending_.reset();
}

void UdpListener::PeerDgram::abort() {
  socket_.reset();
}

// A failure to format the address becomes an empty string here and in the two methods below, so
// callers need not expect an exception.
const char* UdpListener::PeerDgram::peerEndpoint() {
  try {
    return remote_.endpointText();
  } catch (plat::Exception&) {
    return "";
  }
}

const char* UdpListener::PeerDgram::peerAddress() {
  try {
    return remote_.addressText();
  } catch (plat::Exception&) {
    return "";
  }
}

const char* UdpListener::PeerDgram::myEndpoint() {
  try {
    return local_.endpointText();
  } catch (plat::Exception&) {
    return "";
  }
}

int UdpListener::PeerDgram::mtu() {
  return socket_ ? socket_->mtuTowards(&remote_) : 0;
}

void UdpListener::PeerDgram::raiseMaxRecvSize(int size) {
  if (size > maxRecvSize_) maxRecvSize_ = size;
  // The shared socket receives for every peer: it must hold the largest.
  if (socket_) socket_->raiseMaxRecvSize(size);
}

// ---- UdpListener ----

UdpListener::UdpListener(int port, IoAcceptor* acceptor, bool reusePort)
    : port_(port), reusePort_(reusePort), acceptor_(acceptor) {
  // listen() swallows bind failures and keeps them for throwListenError, so an empty socket list
  // is the sign of failure tested next.
  listen();
  if (port_ != 0 && acceptor_ && sockets_.empty())
    throw plat::Exception("unable to create listening sockets");
}

UdpListener::~UdpListener() {
  // The peers are not told, only destroyed, and that happens while the listener's members still
  // exist for any call back through owner_.
  stopListening(false);
}

void UdpListener::setAcceptor(IoAcceptor* acceptor) {
  // Only a change between null and not null needs a rebind. Swapping one acceptor for another
  // keeps sockets and peers, since acceptFromPeer reads acceptor_ for each connection.
  bool changed = (acceptor == nullptr) != (acceptor_ == nullptr);
  acceptor_ = acceptor;
  if (filter_) filter_->acceptor = acceptor;
  if (changed || sockets_.empty()) listen();
}

void UdpListener::setPort(int port) {
  bool changed = port != port_;
  port_ = port;
  if (changed || sockets_.empty()) listen();
}

void UdpListener::setLocalhostOnly(bool on) {
  bool changed = on != localhostOnly_;
  localhostOnly_ = on;
  // Must come before listen(), because listenOn asks the filter which address families to bind.
  if (changed) rebuildFilter();
  if (changed || sockets_.empty()) listen();
}

void UdpListener::setListenAddresses(const char* list) {
  // Null and "" are made the same value, so switching between them is no change and does not end
  // the peers.
  if (list && !*list) list = nullptr;
  bool changed = !(listenAddresses_ == plat::String(list));
  listenAddresses_ = plat::String(list);
  if (changed || sockets_.empty()) listen();
}

// The argument is the address length in bytes, 4 for IPv4 and 16 for IPv6. Without a filter both
// pass.
bool UdpListener::familyLetThrough(int addressLength) const {
  return !filter_ || filter_->acceptsFamily(addressLength);
}

void UdpListener::rebuildFilter() {
  filter_.reset();
  // The rules stay in filterText_ while localhost only is on, so turning it off can bring the
  // filter back.
  if (filterText_.isNull() || localhostOnly_) return;
  filter_ = std::make_unique<IpFilter>(filterText_.c_str());
  filter_->acceptor = acceptor_;
}

void UdpListener::setClientFilter(const char* rules) {
  // Taken before the rebuild to compare with the new filter. Going from no rules to rules that
  // admit only IPv4 turns v6 from true to false and rebinds; if neither family changes, the bound
  // sockets and current peers stay.
  bool v4 = familyLetThrough(4), v6 = familyLetThrough(16);
  filterText_ = plat::String(rules);
  rebuildFilter();
  if (sockets_.empty() || v4 != familyLetThrough(4) || v6 != familyLetThrough(16)) listen();
  // Comes last because it may throw: by then the new rules are already stored and in force.
  IpFilter::checkRules(rules);
}

void UdpListener::listen() {
  systemError_.reset();
  parseError_.reset();
  otherError_.reset();
  // Runs before the check for acceptor and port, so a null acceptor or port 0 simply leaves
  // everything closed.
  stopListening(true);
  if (!acceptor_ || port_ == 0) return;

  try {
    bool handled = false;
    if (!listenAddresses_.isNull() && !localhostOnly_) {
      const char* p = listenAddresses_.c_str();
      while (*p) {
        size_t n = std::strcspn(p, ", ");
        if (n == 0) {
          p++;
          continue;
        }
        plat::String piece = plat::strDup(p, int(n));
        p += n;
        handled = true;
        std::optional<IpInfo> address;
        try {
          address.emplace(piece.c_str(), port_);
        } catch (plat::Exception& e) {
          udpListenerLog().error("failed to parse address '%s': %s", piece.c_str(), e.str());
          parseError_.emplace(e.str());
          throw;
        }
        listenOn(*address);
      }
    }
    if (!handled) {
      listenOn(IpInfo(port_, localhostOnly_, AF_INET));
      listenOn(IpInfo(port_, localhostOnly_, AF_INET6));
    }
  } catch (plat::Exception&) {
    // All or nothing: if the second address fails, the socket already bound for the first is
    // closed too. The exception ends here, and callers learn of it through the stored error.
    stopListening(true);
    udpListenerLog().error("not accepting connections: failed to listen on at least one address.");
  }
}

void UdpListener::listenOn(const IpInfo& address) {
  if (!familyLetThrough(address.family() == AF_INET6 ? 16 : 4)) return;
  const char* where = address.endpointText();
  try {
    plat::SharedPtr<UdpDgram> socket(new UdpDgram(address, reusePort_));
    socket->setBufferSizes();
    socket->setPktInfoEnabled(true);
    socket->setHandler(this);
    // Added only once fully set up, so a socket whose setup throws is never listed.
    sockets_.push_back(socket);
    udpListenerLog().info("listening on %s", where);
  } catch (plat::SystemException& e) {
    int err = e.getErrno();
    // A host without IPv6 is no failure: nothing is stored or thrown, and an IPv4 socket bound
    // before stays.
    if (address.family() == AF_INET6 && (err == EPFNOSUPPORT || err == EAFNOSUPPORT)) {
      udpListenerLog().debug("not listening on IPv6: not supported");
      return;
    }
    systemError_.emplace(e);
    udpListenerLog().error("not listening on %s: %s", where, e.str());
    // Throws the error just stored, which takes control to the catch in listen().
    throwListenError();
  } catch (plat::Exception& e) {
    otherError_.emplace(e);
    udpListenerLog().error("not listening on %s: %s", where, e.str());
    throwListenError();
  }
}

void UdpListener::throwListenError() {
  // Throws a copy, so the stored error remains for later calls.
  if (systemError_) throw plat::SystemException(*systemError_);
  if (parseError_) throw UdpAddrParseError(*parseError_);
  if (otherError_) throw plat::Exception(*otherError_);
}

void UdpListener::stopListening(bool abortPeers) {
  for (auto& socket : sockets_) {
    // Clearing the list may not destroy the socket, since a running batch or a peer can still
    // share it; detaching the handler stops its callbacks to this listener.
    socket->setHandler(nullptr);
    udpListenerLog().info("stopping listening on %s", socket->myEndpoint());
  }
  sockets_.clear();
  // Ends the loop of a dgramReadable that is still on the call stack.
  generation_++;
  lastRecvError_.reset();
  // A stack may report idle while it is told: work on a list of our own.
  std::vector<plat::SharedPtr<PeerListener>> peers;
  peers.swap(peers_);
  if (abortPeers)
    for (auto& peer : peers) peer->abort();
}

// Does nothing for a peer not in the table, which stopListening relies on after it has emptied the
// table. Otherwise the erase may destroy the peer, so a caller must not touch it afterwards.
// Erasing keeps the order of the rest, which makeRoomFor needs.
void UdpListener::removePeer(PeerListener* peer) {
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->get() == peer) {
      peers_.erase(it);
      return;
    }
  }
}

void UdpListener::dgramReadable(Dgram* d) {
  // An own reference, because a callback during the batch may rebind and clear sockets_.
  plat::SharedPtr<UdpDgram> socket;
  for (auto& s : sockets_)
    if (s.get() == d) socket = s;
  if (!socket) return;
  int batch = dgramBatchSizeParam().getValue();
  unsigned generation = generation_;
  // One clock read stands for the whole batch.
  plat::Time now = plat::getMonoTime();
  try {
    // If handling the third datagram causes a rebind, generation_ differs at the next test and the
    // loop stops after three, however large the batch.
    for (int i = 0; i < batch && generation == generation_; i++) {
      std::optional<rdr::Bytes> datagram = socket->recvFrom(&scratchSource_, &scratchPktInfo_);
      if (!datagram) break;
      deliver(socket.get(), *datagram, now);
    }
  } catch (plat::Exception& e) {
    plat::String text = displayText(e);
    // A repeated error is logged once. Successful reads do not clear the remembered text; a
    // different error replaces it and a rebind resets it.
    if (!(text == lastRecvError_)) {
      udpListenerLog().info("Error receiving packet: %s", e.str());
      lastRecvError_ = std::move(text);
    }
  }
}

void UdpListener::deliver(UdpDgram* socket, const rdr::Bytes& datagram, plat::Time now) {
  // Holds the transport through the delivery: its handler may remove the peer, yet the transport
  // still clears its pending datagram afterwards.
  plat::SharedPtr<PeerDgram> target;
  for (auto& peer : peers_) {
    if (peer->matches(scratchSource_, scratchPktInfo_)) {
      target = peer->sharedDgram();
      break;
    }
  }
  if (!target) {
    // Rejected sources never take a place in the table: spoofed datagrams
    // must not lock real viewers out.
    if (filter_ && filter_->verify(scratchSource_) == IpFilter::REJECT) return;
    plat::SharedPtr<UdpDgram> shared;
    for (auto& s : sockets_)
      if (s.get() == socket) shared = s;
    int port = socket->localAddress().port();
    // Packet information gives the local address the datagram arrived at but no port, so the port
    // is the socket's. Family 0 means there is none, and the bound address serves instead.
    IpInfo local =
        scratchPktInfo_.family() != 0 ? IpInfo(scratchPktInfo_, port) : socket->localAddress();
    // Whatever needs no state is answered from a transport of the moment.
    if (UdpPeerStackCallback* factory = udpPeerStackCallback()) {
      PeerDgram path(shared, scratchSource_, local, scratchPktInfo_);
      if (!factory->opensPeer(path, datagram.data, datagram.length)) return;
    }
    // With no room the datagram is dropped without a reply.
    if (!makeRoomFor(scratchSource_)) return;
    plat::SharedPtr<PeerListener> peer(
        new PeerListener(this, shared, scratchSource_, local, scratchPktInfo_, peerTimeoutMs_));
    scratchPktInfo_ = PktInfo();
    peers_.push_back(peer);
    target = peer->sharedDgram();
  }
  // The datagram that opened a new peer is delivered as well, so its stack gets to process it.
  target->deliver(datagram, now);
}

// The address limit is tested first, and its victim also frees a place in a full table. With 64
// peers from one address, 60 of them associated, the oldest of the other 4 goes; with all 64
// associated the newcomer is refused, even if the table has space.
bool UdpListener::makeRoomFor(const IpInfo& source) {
  // Peers are kept oldest first.
  PeerListener* oldestOfAddress = nullptr;
  PeerListener* oldest = nullptr;
  int ofAddress = 0;
  for (auto& peer : peers_) {
    bool sameAddress = sameHost(peer->remote(), source);
    // Counted before associated peers are skipped: they use up the limit but can never be the
    // victim.
    if (sameAddress) ofAddress++;
    if (peer->associated()) continue;
    if (!oldest) oldest = peer.get();
    if (sameAddress && !oldestOfAddress) oldestOfAddress = peer.get();
  }
  PeerListener* victim = nullptr;
  if (ofAddress >= kMaxPeersPerAddress) {
    if (!oldestOfAddress) return false;
    victim = oldestOfAddress;
  } else if (int(peers_.size()) >= kMaxPeers) {
    if (!oldest) return false;
    victim = oldest;
  }
  if (victim) removePeer(victim);
  return true;
}

void UdpListener::acceptFromPeer(PeerListener* peer, Io* io) {
  if (!acceptor_) {
    io->shutdown(false, false);
    return;
  }
  int action = IpFilter::ACCEPT;
  // Checked again here because the rules may have changed since the peer was created.
  if (filter_) action = filter_->verify(peer->remote());
  if (action == IpFilter::REJECT) {
    io->shutdown(false, false);
    return;
  }
  try {
    // The flag is set before the hand-over so that the acceptor can see it.
    if (action == IpFilter::QUERY) io->addFlag("requiresQuery");
    acceptor_->ioAccept(io);
    return;
  } catch (plat::Exception& e) {
    udpListenerLog().error("Failed to accept connection %s: %s", io->displayName(),
                           displayText(e).c_str());
  }
  // Reached only after an exception, to close the connection that the acceptor failed to take.
  io->shutdown(false, false);
}

std::vector<plat::String> UdpListener::listeningAddresses() {
  std::vector<plat::String> out;
  auto add = [&out](const char* text) {
    for (auto& s : out)
      if (s == text) return;
    out.emplace_back(text);
  };
  std::vector<IpInfo> host4, host6;
  bool haveHost4 = false, haveHost6 = false;
  for (auto& socket : sockets_) {
    // Inside the loop, so a socket whose address fails is logged and the others are still listed.
    try {
      const IpInfo& local = socket->localAddress();
      if (!local.isAny()) {
        add(local.addressText());
        continue;
      }
      bool v6 = local.family() == AF_INET6;
      std::vector<IpInfo>& host = v6 ? host6 : host4;
      bool& have = v6 ? haveHost6 : haveHost4;
      // The host's addresses are fetched at most once per family on success; the flag, not an
      // empty list, records that, so a host with none is not asked again.
      if (!have) {
        host = getLocalAddresses(local.family());
        have = true;
      }
      for (auto& a : host) add(a.addressText());
    } catch (plat::Exception& e) {
      udpListenerLog().error("%s", e.str());
    }
  }
  return out;
}

// An any-address counts as external; with no sockets the answer is false.
bool UdpListener::isListeningExternally() {
  for (auto& socket : sockets_)
    if (!socket->localAddress().isLoopback()) return true;
  return false;
}

}  // namespace io
