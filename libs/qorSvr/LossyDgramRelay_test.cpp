/*
 * Passes UDP datagrams between viewers and a server on a thread of its own, losing, doubling or
 * delaying some by seeded draws, and then tests that over plain sockets. run() polls the
 * descriptors; receive() reads a datagram and finds its peer, handle() draws its fate and counts
 * it, and send() passes it on at once or when its time in held_ is up. Peers, held datagrams and
 * generators belong to that thread alone, while counts and rate samples are shared under mutex_.
 * The constructor starts the thread last; the destructor wakes and joins it before closing any
 * descriptor.
 */
#include "libs/qorSvr/LossyDgramRelay_test.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "kqcore/base/plat/Exception.h"
#include "libs/qorSvr/NetnsLink_test.h"

namespace qorSvr {

namespace lossyrelay {

constexpr uint16_t kMediaPort = 5004;
// More than the largest UDP payload, whose length field has 16 bits and includes the header, so a
// read into a buffer of this size never truncates.
constexpr size_t kMaxDgram = 65536;
// Viewers beyond this many addresses are not relayed.
constexpr size_t kMaxPeers = 64;
// Room for a burst of video while the relay's thread waits for the CPU.
constexpr int kSocketBuffer = 1 << 20;

DgramKind kindOf(const uint8_t* data, size_t size) {
  // Tested before any byte is read, so empty and very short datagrams are fine here. Media starts
  // with the bytes 13 8c 13 8c, as 5004 is 0x138c.
  if (size < 4) return DgramKind::kSctp;
  uint16_t from = uint16_t(data[0] << 8 | data[1]), to = uint16_t(data[2] << 8 | data[3]);
  return from == kMediaPort && to == kMediaPort ? DgramKind::kMedia : DgramKind::kSctp;
}

// In hundredths of a percent, so that 0 never and 100 always hits.
bool chance(std::mt19937& rng, double percent) {
  // The added 0.5 rounds to the nearest hundredth: 0.29 * 100 may come out just below 29 and would
  // be cut to 28. For 100 the bound is 10000 and the remainder at most 9999, so it always hits.
  // One number is drawn even for 0 or 100, which keeps the generator's position independent of the
  // percentage.
  return rng() % 10000 < uint32_t(percent * 100 + 0.5);
}

void checkPercent(double percent, const char* what) {
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // too.
  if (!(percent >= 0 && percent <= 100))
    throw plat::Exception(0, "relay script: %s %g is not a percentage", what, percent);
}

// The caller owns the descriptor returned. Serves both the listening socket and the sockets
// towards the server, so both get the same buffer, fragmentation and timestamp settings.
int makeSocket(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw plat::SystemException("relay socket", errno);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  // Like the server's own sockets, never fragment: a datagram too big for a
  // narrow link is lost rather than passed in pieces.
  int dontFragment = family == AF_INET6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
  setsockopt(fd, family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP,
             family == AF_INET6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &dontFragment,
             sizeof dontFragment);
  // The kernel's arrival time, so that the rate measured is the sender's,
  // not when this thread got the CPU.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return fd;
}

// When the datagram `msg` came, on the steady clock; `now` without a stamp.
std::chrono::steady_clock::time_point arrival(msghdr& msg) {
  // The stamp is wall-clock time, which cannot be compared with the steady clock directly. Its age
  // is measured on the wall clock and taken off the steady time instead: a stamp 3 ms old gives
  // now - 3 ms.
  const auto now = std::chrono::steady_clock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    // Copied out because the control data need not be aligned for a timespec.
    memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    // The nanosecond part may be negative and still adds up: from 10.9 s to 11.1 s is 1 s - 800 ms
    // = 200 ms.
    auto ago = std::chrono::seconds(real.tv_sec - stamp.tv_sec) +
               std::chrono::nanoseconds(real.tv_nsec - stamp.tv_nsec);
    // A stamp that seems to lie in the future, as after the wall clock was set back, counts as
    // arriving now.
    return ago > ago.zero()
               ? now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago)
               : now;
  }
  return now;
}

}  // namespace lossyrelay

// Entries live on the heap and stay in peers_ until the relay is destroyed, so the plain pointers
// kept in held datagrams remain valid while the vector grows.
struct LossyDgramRelay::Peer {
  sockaddr_storage viewer;
  socklen_t viewerLen;
  // Connected to the server.
  int fd;
};

LossyDgramRelay::LossyDgramRelay(const std::string& serverAddress, int serverPort,
                                 const LossyDgramScript& script)
    : script_(script), buffer_(lossyrelay::kMaxDgram) {
  // The script is checked before any descriptor or thread exists, so a throw here has nothing to
  // release.
  lossyrelay::checkPercent(script.mediaLossPercent, "media loss");
  lossyrelay::checkPercent(script.mediaDuplicatePercent, "media duplication");
  lossyrelay::checkPercent(script.mediaReorderPercent, "media reordering");
  lossyrelay::checkPercent(script.sctpLossPercent, "SCTP loss");
  // Equal bounds are allowed and give a fixed delay. The check also keeps the divisor in handle(),
  // max - min + 1, from being zero or negative.
  if (script.reorderDelayMinMs < 0 || script.reorderDelayMaxMs < script.reorderDelayMinMs)
    throw plat::Exception(0, "relay script: bad reordering delay window %d-%d ms",
                          script.reorderDelayMinMs, script.reorderDelayMaxMs);
  if (serverPort < 1 || serverPort > 65535)
    throw plat::Exception(0, "relay: bad server port %d", serverPort);

  // The port stays zero, which asks the kernel for a free one at bind.
  sockaddr_storage listen{};
  auto* s4 = reinterpret_cast<sockaddr_in*>(&server_);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&server_);
  // Only numeric addresses parse, so a host name such as "localhost" fails both attempts and is
  // refused. The family found here also decides the family of the listening socket and of all peer
  // sockets.
  if (inet_pton(AF_INET, serverAddress.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(uint16_t(serverPort));
    serverLen_ = sizeof(sockaddr_in);
    auto* l = reinterpret_cast<sockaddr_in*>(&listen);
    l->sin_family = AF_INET;
    l->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (inet_pton(AF_INET6, serverAddress.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(uint16_t(serverPort));
    serverLen_ = sizeof(sockaddr_in6);
    auto* l = reinterpret_cast<sockaddr_in6*>(&listen);
    l->sin6_family = AF_INET6;
    l->sin6_addr = in6addr_loopback;
    v6_ = true;
  } else {
    throw plat::Exception(0, "relay: \"%s\" is no numeric address", serverAddress.c_str());
  }

  listenFd_ = lossyrelay::makeSocket(server_.ss_family);
  socklen_t len = serverLen_;
  // getsockname overwrites the address just bound, which is how the port chosen by the kernel
  // becomes known.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&listen), len) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&listen), &len) != 0) {
    // Saved first, since close may change errno. The close is done by hand because the destructor
    // does not run for an object whose constructor throws.
    int err = errno;
    ::close(listenFd_);
    throw plat::SystemException("relay bind", err);
  }
  port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&listen)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&listen)->sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    int err = errno;
    ::close(listenFd_);
    throw plat::SystemException("relay eventfd", err);
  }
  for (uint32_t kind = 0; kind < 2; kind++)
    for (uint32_t direction = 0; direction < 2; direction++) {
      // The kind and direction are part of the seed, so seed 7 gives four different streams, from
      // {7, 0, 0} to {7, 1, 1}. The indices are the enum values that handle() uses to pick a
      // generator.
      std::seed_seq seq{script.seed, kind, direction};
      rng_[kind][direction].seed(seq);
    }
  // Last, because run() reads the descriptors, the server address and the generators without a
  // lock.
  thread_ = std::thread(&LossyDgramRelay::run, this);
}

LossyDgramRelay::~LossyDgramRelay() {
  uint64_t one = 1;
  // An eventfd this far from its limit always takes the write.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // The write above makes poll return and run() leave its loop. Only after the join may peers_ be
  // read here and the descriptors closed, as the thread uses both without a lock.
  thread_.join();
  for (const auto& p : peers_) ::close(p->fd);
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::string LossyDgramRelay::target() const {
  return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

DgramCounts LossyDgramRelay::counts(DgramKind kind, DgramDirection direction) const {
  // The copy is consistent in itself, but two calls are two moments. handle() raises received
  // before send() raises forwarded, so a reader can see a datagram received and not yet forwarded.
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_[int(kind)][int(direction)];
}

uint64_t LossyDgramRelay::maxMediaBytesPerSecond() const {
  std::vector<Sample> samples;
  {
    // Held only for the copy; sorting under the lock would stall the relay's thread, which needs
    // it for each datagram it handles.
    std::lock_guard<std::mutex> lock(mutex_);
    samples = mediaToViewer_;
  }
  // Stamps from several sockets need not come in order.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const Sample& a, const Sample& b) { return a.first < b.first; });
  return maxBytesWithin(samples, std::chrono::seconds(1));
}

uint64_t LossyDgramRelay::maxBytesWithin(const std::vector<Sample>& samples,
                                         std::chrono::steady_clock::duration window) {
  // With a positive window sample i always lies in its own window, so j ends up beyond i and the
  // subtraction below takes off only what was added.
  if (window <= window.zero()) return 0;
  uint64_t best = 0, sum = 0;
  // [i, j) are the samples within the window that starts at sample i.
  for (size_t i = 0, j = 0; i < samples.size(); i++) {
    // The comparison is strict, so a sample exactly one window later is outside. Since j never
    // moves back, the whole scan is linear. With 100 bytes at 100 ms, 200 at 900 ms and 200 at
    // 1100 ms, a one-second window gives 300 from the first sample and 400 from the second.
    while (j < samples.size() && samples[j].first - samples[i].first < window)
      sum += samples[j++].second;
    best = std::max(best, sum);
    sum -= samples[i].second;
  }
  return best;
}

// Finds the viewer's entry or makes one at its first datagram. Null means that there is no room or
// no socket, and receive() then drops the datagram uncounted.
LossyDgramRelay::Peer* LossyDgramRelay::peerFor(const sockaddr_storage& from, socklen_t fromLen) {
  for (const auto& p : peers_)
    if (p->viewerLen == fromLen && memcmp(&p->viewer, &from, fromLen) == 0) return p.get();
  // Comes after the lookup, so viewers already known go on being served when the table is full.
  if (peers_.size() >= lossyrelay::kMaxPeers) return nullptr;
  int fd = -1;
  // A failure caught here costs just the datagram at hand, and the viewer's next one tries again.
  // An exception leaving the thread's function would end the whole process.
  try {
    fd = lossyrelay::makeSocket(server_.ss_family);
  } catch (plat::Exception&) {
    return nullptr;
  }
  // Connecting lets send() go without an address and makes the kernel deliver only what comes from
  // the server's address and port.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server_), serverLen_) != 0) {
    ::close(fd);
    return nullptr;
  }
  peers_.push_back(std::make_unique<Peer>(Peer{from, fromLen, fd}));
  return peers_.back().get();
}

void LossyDgramRelay::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  for (;;) {
    // Rebuilt each round because peers may have been added. Slots 0 and 1 are fixed and slot i
    // from 2 on belongs to peers_[i - 2], which holds since peers are only appended.
    fds.assign({{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
    for (const auto& p : peers_) fds.push_back({p->fd, POLLIN, 0});
    int timeout = -1;
    if (!held_.empty()) {
      // Rounded up: with 0.3 ms left, a timeout of 0 would make the loop spin until the datagram
      // is due. One already overdue gives a negative wait, which is raised to 0 because a negative
      // timeout means no limit.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(held_.begin()->first - Clock::now());
      timeout = int(std::max<int64_t>(0, wait.count()));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    // The time is read once, so the loop is limited to what was due at its start. Datagrams due at
    // the same instant leave in the order they were held.
    for (auto now = Clock::now(); !held_.empty() && held_.begin()->first <= now;) {
      // send() gets a reference into the map, so the entry may be erased only afterwards.
      send(held_.begin()->second);
      held_.erase(held_.begin());
    }
    // A null peer marks the socket shared by all viewers, where the sender's address has to tell
    // whose datagram it is.
    if (fds[1].revents) receive(listenFd_, nullptr);
    // Peers added just now are polled from the next round on.
    for (size_t i = 2; i < fds.size(); i++)
      if (fds[i].revents) receive(fds[i].fd, peers_[i - 2].get());
  }
}

void LossyDgramRelay::receive(int fd, Peer* peer) {
  // A bounded batch, so that one busy socket does not starve the others.
  for (int round = 0; round < 64; round++) {
    sockaddr_storage from{};
    iovec iov{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Does not block, so the loop ends once the socket is drained. What a full batch leaves behind
    // is reported again by the next poll. A result of 0 is an empty datagram and is relayed like
    // others.
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Also a refusal the server's host reported: it is consumed by this
    // read and the next datagrams go on.
    if (n < 0) return;
    const auto when = lossyrelay::arrival(msg);
    if (peer) {
      // The name length has been set by the kernel to that of the sender's address, and peerFor()
      // compares just that many bytes.
      handle(peer, DgramDirection::kToViewer, buffer_.data(), size_t(n), when);
    } else if (Peer* viewer = peerFor(from, msg.msg_namelen)) {
      handle(viewer, DgramDirection::kToServer, buffer_.data(), size_t(n), when);
    }
  }
}

void LossyDgramRelay::handle(Peer* peer, DgramDirection direction, const uint8_t* data, size_t size,
                             std::chrono::steady_clock::time_point arrived) {
  const DgramKind kind = lossyrelay::kindOf(data, size);
  // Only this flow draws from this generator. The order and number of draws below decide what a
  // seed means: changing either changes all later decisions of the flow.
  std::mt19937& rng = rng_[int(kind)][int(direction)];
  bool lose = false, duplicate = false, hold = false;
  int delayMs = 0;
  if (kind == DgramKind::kSctp) {
    // One draw per SCTP datagram and nothing else, so these are neither duplicated nor held.
    lose = lossyrelay::chance(rng, script_.sctpLossPercent);
  } else if (direction == DgramDirection::kToViewer || !script_.mediaServerToViewerOnly) {
    lose = lossyrelay::chance(rng, script_.mediaLossPercent);
    if (!lose) {
      duplicate = lossyrelay::chance(rng, script_.mediaDuplicatePercent);
      hold = lossyrelay::chance(rng, script_.mediaReorderPercent);
      // The delay is drawn only for a held datagram. For a window of 5 to 40 ms the remainder by
      // 36 is 0 to 35, which gives 5 to 40 with both ends included.
      if (hold)
        delayMs = script_.reorderDelayMinMs +
                  int(rng() % uint32_t(script_.reorderDelayMaxMs - script_.reorderDelayMinMs + 1));
    }
  }
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DgramCounts& c = counts_[int(kind)][int(direction)];
    // Counted before anything is sent, so once received shows a datagram its loss, duplication and
    // delay are final as well. Each flag adds 0 or 1.
    c.received++;
    c.lost += lose;
    c.duplicated += duplicate;
    c.reordered += hold;
    // Recorded under the same lock as the counts, and for lost datagrams too, once per datagram
    // however many copies go out.
    if (kind == DgramKind::kMedia && direction == DgramDirection::kToViewer)
      mediaToViewer_.emplace_back(arrived, size);
  }
  if (lose) return;
  // Takes its own copy of the bytes, because the next read overwrites the shared buffer.
  Held h{peer, direction, kind, std::vector<uint8_t>(data, data + size)};
  // Both copies of a held datagram get the same due time, so they are delayed together and leave
  // one after the other.
  for (int copy = 0; copy < (duplicate ? 2 : 1); copy++) {
    if (hold)
      held_.emplace(now + std::chrono::milliseconds(delayMs), h);
    else
      send(h);
  }
}

void LossyDgramRelay::send(const Held& h) {
  ssize_t n;
  do {
    // Replies leave through the listening socket so that the viewer sees them come from the port
    // it sends to. Towards the server the peer's own socket is used, which lets the server tell
    // viewers apart by port.
    n = h.direction == DgramDirection::kToServer
            ? ::send(h.peer->fd, h.bytes.data(), h.bytes.size(), 0)
            : ::sendto(listenFd_, h.bytes.data(), h.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&h.peer->viewer), h.peer->viewerLen);
  } while (n < 0 && errno == EINTR);
  // A datagram the kernel refuses is lost like one the script drops.
  if (n != ssize_t(h.bytes.size())) return;
  // Locked only after the system call, so a reader of the counts never waits for a send. An empty
  // datagram passes the test above and counts as forwarded with 0 bytes.
  std::lock_guard<std::mutex> lock(mutex_);
  DgramCounts& c = counts_[int(h.kind)][int(h.direction)];
  c.forwarded++;
  c.forwardedBytes += h.bytes.size();
}

// The relay between two plain sockets of the test: one plays the viewer,
// the other the server.
namespace lossyrelaytest {

using Clock = std::chrono::steady_clock;
// Also the sequence number of the SCTP datagram that ends a media run, so media must not use it.
constexpr uint32_t kMarker = 0xffffffff;

// A loopback UDP socket on a port the kernel picks, so tests running side by side do not collide.
// It closes its descriptor itself and therefore cannot be copied.
struct UdpEnd {
  UdpEnd() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw plat::SystemException("test socket", errno);
    port = ntohs(a.sin_port);
  }
  ~UdpEnd() { ::close(fd); }
  UdpEnd(const UdpEnd&) = delete;
  UdpEnd& operator=(const UdpEnd&) = delete;

  // Returns nothing because ASSERT_EQ needs a void function; a failure ends this call but not the
  // test that made it.
  void sendTo(const sockaddr_in& to, const std::vector<uint8_t>& d) const {
    ASSERT_EQ(
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        ssize_t(d.size()))
        << strerror(errno);
  }
  void sendToPort(int toPort, const std::vector<uint8_t>& d) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(toPort));
    sendTo(to, d);
  }
  // One datagram within the time limit (none waits without limit: -1);
  // empty when none came.
  std::vector<uint8_t> receive(int timeoutMs, sockaddr_in* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 only asks whether something is there already. An empty datagram or a failed
    // read also gives an empty result, so the tests send at least two bytes.
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    std::vector<uint8_t> d(65536);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    d.resize(size_t(std::max<ssize_t>(n, 0)));
    if (from) *from = a;
    return d;
  }

  int fd = -1;
  int port = 0;
};

// Port pair, then the sequence number and filler up to `size`.
std::vector<uint8_t> frame(uint16_t from, uint16_t to, uint32_t seq, size_t size = 8) {
  // The eight bytes of the head always fit, even when a smaller size is asked for. media(1) is 13
  // 8c 13 8c 00 00 00 01.
  std::vector<uint8_t> d(std::max<size_t>(size, 8), 0xa5);
  const uint8_t head[] = {uint8_t(from >> 8), uint8_t(from),      uint8_t(to >> 8),  uint8_t(to),
                          uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
  std::copy(std::begin(head), std::end(head), d.begin());
  return d;
}
std::vector<uint8_t> media(uint32_t seq, size_t size = 8) {
  return frame(5004, 5004, seq, size);
}
std::vector<uint8_t> sctp(uint32_t seq, size_t size = 8) {
  // Any pair other than 5004/5004 would do to make the relay treat it as SCTP.
  return frame(40000, 9899, seq, size);
}
uint32_t seqOf(const std::vector<uint8_t>& d) {
  // A datagram too short for a number gives a value that is neither the marker nor a number the
  // tests send.
  return d.size() < 8 ? kMarker - 1 : uint32_t(d[4] << 24 | d[5] << 16 | d[6] << 8 | d[7]);
}

bool waitFor(const std::function<bool()>& done, int seconds = 60) {
  // The condition is tested before the deadline, so it gets at least one try and a success found
  // late still counts.
  for (auto end = Clock::now() + std::chrono::seconds(seconds); !done();) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The viewer's first datagram, after which the server knows the relay's
// socket for that viewer.
sockaddr_in greet(const UdpEnd& viewer, const UdpEnd& server, const LossyDgramRelay& relay,
                  const std::vector<uint8_t>& hello) {
  // Until the viewer has sent something the relay has no socket towards the server for it, and the
  // server no address to reply to. The script must let this datagram pass, or the wait below runs
  // out.
  viewer.sendToPort(relay.port(), hello);
  sockaddr_in upstream{};
  EXPECT_EQ(server.receive(60000, &upstream), hello);
  return upstream;
}

struct Outcome {
  DgramCounts counts;
  // Sequence numbers in the order the viewer got them; kMarker for the
  // SCTP datagram sent after the media.
  std::vector<uint32_t> arrivals;
};

// The server sends `n` media datagrams and then an SCTP marker.
Outcome runMedia(const LossyDgramScript& script, uint32_t n) {
  Outcome out;
  // Declared before the relay, so the relay's thread has stopped by the time these sockets close.
  UdpEnd server, viewer;
  LossyDgramRelay relay("127.0.0.1", server.port, script);
  // An SCTP greeting draws from another generator, so the media decisions start at the first media
  // datagram.
  sockaddr_in upstream = greet(viewer, server, relay, sctp(0));
  auto drain = [&](int timeoutMs) {
    std::vector<uint8_t> d = viewer.receive(timeoutMs);
    // 0x13 is the high byte of port 5004, while the SCTP datagrams here start with 0x9c.
    if (!d.empty()) out.arrivals.push_back(d[0] == 0x13 ? seqOf(d) : kMarker);
    return !d.empty();
  };
  for (uint32_t seq = 0; seq < n; seq++) {
    server.sendTo(upstream, media(seq));
    // Reading along the way keeps the viewer's receive buffer from filling up, where the kernel
    // would drop datagrams the script did not.
    while (drain(0)) {
    }
  }
  server.sendTo(upstream, sctp(kMarker));
  // Once all are received, the lost and duplicated counts can no longer change, though held
  // datagrams may still be on their way.
  EXPECT_TRUE(waitFor([&] {
    return relay.counts(DgramKind::kSctp, DgramDirection::kToViewer).received == 1 &&
           relay.counts(DgramKind::kMedia, DgramDirection::kToViewer).received == n;
  }));
  out.counts = relay.counts(DgramKind::kMedia, DgramDirection::kToViewer);
  // The 1 is the marker. With 200 sent, 20 lost and 18 duplicated, 199 datagrams are expected.
  const size_t expected = n - out.counts.lost + out.counts.duplicated + 1;
  while (out.arrivals.size() < expected && drain(60000)) {
  }
  EXPECT_EQ(out.arrivals.size(), expected);
  // Nothing more than that arrives.
  EXPECT_TRUE(waitFor([&] {
    // The count goes up only after the kernel took the datagram, so it can trail the arrival for a
    // moment. The marker is left out, being SCTP.
    return relay.counts(DgramKind::kMedia, DgramDirection::kToViewer).forwarded == expected - 1;
  }));
  EXPECT_FALSE(drain(0));
  out.counts = relay.counts(DgramKind::kMedia, DgramDirection::kToViewer);
  return out;
}

std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(LossyDgramRelayTest, MediaDecisionsFollowTheSeed) {
  LossyDgramScript script;
  script.seed = 7;
  script.mediaLossPercent = 10;
  script.mediaDuplicatePercent = 10;
  script.mediaReorderPercent = 10;
  // Far longer than the test takes to send the rest, so that every held
  // datagram is overtaken even on a loaded machine.
  script.reorderDelayMinMs = 1500;
  script.reorderDelayMaxMs = 2500;
  const uint32_t n = 200;
  Outcome a = runMedia(script, n);
  Outcome again = runMedia(script, n);
  script.seed = 8;
  Outcome other = runMedia(script, n);

  EXPECT_EQ(a.counts, again.counts);
  // Sorted, because the order of held datagrams depends on timing too, whereas which numbers
  // arrive and how often depends on the seed alone.
  EXPECT_EQ(sorted(a.arrivals), sorted(again.arrivals));
  EXPECT_NE(sorted(a.arrivals), sorted(other.arrivals));

  // Each number arrives as often as the counts say, and the ones held back
  // arrive after something sent later than them.
  std::map<uint32_t, int> times;
  for (uint32_t seq : a.arrivals) times[seq]++;
  uint64_t lost = 0, twice = 0;
  for (uint32_t seq = 0; seq < n; seq++) {
    lost += times[seq] == 0;
    twice += times[seq] == 2;
    EXPECT_LE(times[seq], 2) << seq;
  }
  // A set, since a held datagram that was also duplicated arrives late twice but counts once as
  // reordered. For arrivals 0 2 3 1 the newest is 3 when 1 comes, so only 1 is late.
  std::set<uint32_t> late;
  uint32_t newest = 0;
  bool any = false;
  for (uint32_t seq : a.arrivals) {
    if (any && seq < newest) late.insert(seq);
    if (!any || seq > newest) newest = seq;
    any = true;
  }
  EXPECT_GT(a.counts.lost, 0u);
  EXPECT_GT(a.counts.duplicated, 0u);
  EXPECT_GT(a.counts.reordered, 0u);
  EXPECT_EQ(a.counts.received, n);
  EXPECT_EQ(lost, a.counts.lost);
  EXPECT_EQ(twice, a.counts.duplicated);
  EXPECT_EQ(late.size(), a.counts.reordered);
  // Each media datagram of this run is 8 bytes long.
  EXPECT_EQ(a.counts.forwardedBytes, a.counts.forwarded * 8);
}

TEST(LossyDgramRelayTest, SctpAndUnscriptedMediaPassAsScripted) {
  // Sent from each side: media, SCTP, a datagram too short for a port pair
  // and one whose pair only looks like media's; the last three are SCTP's.
  const std::vector<std::vector<uint8_t>> kinds = {
      media(1), sctp(2), {0x13, 0x8c}, frame(5004, 5005, 4)};
  struct Case {
    const char* name;
    double mediaLoss;
    bool serverToViewerOnly;
    double sctpLoss;
    // Per kind above, how many of `each` arrive: -1 for some but not all.
    int toServer[4];
    int toViewer[4];
  };
  const int each = 40;
  const Case cases[] = {
      {"media lost both ways", 100, false, 0, {0, each, each, each}, {0, each, each, each}},
      {"media lost towards the viewer",
       100,
       true,
       0,
       {each, each, each, each},
       {0, each, each, each}},
      {"lighter SCTP loss", 0, false, 30, {each, -1, -1, -1}, {each, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossyDgramScript script;
    script.seed = 11;
    script.mediaLossPercent = c.mediaLoss;
    script.mediaServerToViewerOnly = c.serverToViewerOnly;
    script.sctpLossPercent = c.sctpLoss;
    UdpEnd server, viewer;
    LossyDgramRelay relay("127.0.0.1", server.port, script);
    // A greeting that passes in every case, not counted below.
    sockaddr_in upstream = greet(viewer, server, relay, c.mediaLoss < 100 ? media(0) : sctp(0));
    // The greeting is of a kind the case does not lose: media where SCTP is thinned out, SCTP
    // where all media is lost. Its number 0 keeps it apart from the four kinds.
    const uint64_t greeting = c.mediaLoss < 100 ? 1 : 0;
    for (int i = 0; i < each; i++)
      for (const auto& d : kinds) {
        viewer.sendToPort(relay.port(), d);
        server.sendTo(upstream, d);
      }
    // Nothing is duplicated in these cases, so all that was not lost must have been forwarded
    // exactly once.
    auto settled = [&](DgramKind kind, DgramDirection direction, uint64_t sent) {
      DgramCounts n = relay.counts(kind, direction);
      return n.received == sent && n.forwarded == n.received - n.lost;
    };
    // The greeting goes into one of the two sums: 41 media and 120 SCTP datagrams when it is
    // media, 40 and 121 when it is SCTP.
    const uint64_t mediaToServer = each + greeting, sctpToServer = 3 * each + 1 - greeting;
    ASSERT_TRUE(waitFor([&] {
      return settled(DgramKind::kMedia, DgramDirection::kToServer, mediaToServer) &&
             settled(DgramKind::kSctp, DgramDirection::kToServer, sctpToServer) &&
             settled(DgramKind::kMedia, DgramDirection::kToViewer, each) &&
             settled(DgramKind::kSctp, DgramDirection::kToViewer, 3 * each);
    }));
    for (const auto& [end, expect, direction] :
         {std::tuple{&server, c.toServer, DgramDirection::kToServer},
          std::tuple{&viewer, c.toViewer, DgramDirection::kToViewer}}) {
      const DgramCounts m = relay.counts(DgramKind::kMedia, direction),
                        s = relay.counts(DgramKind::kSctp, direction);
      EXPECT_EQ(m.duplicated + m.reordered + s.duplicated + s.reordered, 0u);
      // All that was forwarded but the greeting, which the server has read.
      const uint64_t greeted = direction == DgramDirection::kToServer ? 1 : 0;
      const uint64_t expected = m.forwarded + s.forwarded - greeted;
      int got[4] = {};
      uint64_t total = 0;
      // Stops at the expected total, so the long timeout is spent only when a datagram is missing.
      for (std::vector<uint8_t> d; total < expected && !(d = end->receive(60000)).empty(); total++)
        for (size_t k = 0; k < kinds.size(); k++)
          if (d == kinds[k]) got[k]++;
      EXPECT_EQ(total, expected);
      EXPECT_TRUE(end->receive(0).empty());
      for (size_t k = 0; k < kinds.size(); k++) {
        if (expect[k] < 0) {
          EXPECT_GT(got[k], 0) << k;
          EXPECT_LT(got[k], each) << k;
        } else {
          EXPECT_EQ(got[k], expect[k]) << k;
        }
      }
    }
  }
}

TEST(LossyDgramRelayTest, MaxBytesWithinSlidesOverTheSamples) {
  using std::chrono::milliseconds;
  // Any origin will do, as only differences between samples matter.
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint64_t>> samples;  // ms, bytes
    uint64_t expected;
  };
  // In the late window the samples at 2000, 2500 and 2999 ms span 999 ms and give 300 + 300 + 1 =
  // 601.
  const Case cases[] = {
      {"none", {}, 0},
      {"one", {{0, 100}}, 100},
      {"a sample a full second later is outside", {{0, 100}, {1000, 50}}, 100},
      {"just inside", {{0, 100}, {999, 50}}, 150},
      // Fixed buckets [0,1) and [1,2) would see 300 at most.
      {"across a bucket edge", {{100, 100}, {900, 200}, {1100, 200}, {1950, 10}}, 400},
      {"the best window starts late", {{0, 10}, {2000, 300}, {2500, 300}, {2999, 1}}, 601},
      {"same instant", {{5, 7}, {5, 8}, {5, 9}}, 24},
  };
  for (const Case& c : cases) {
    std::vector<LossyDgramRelay::Sample> samples;
    for (auto [ms, bytes] : c.samples) samples.emplace_back(t0 + milliseconds(ms), bytes);
    EXPECT_EQ(LossyDgramRelay::maxBytesWithin(samples, std::chrono::seconds(1)), c.expected)
        << c.name;
  }
}

TEST(LossyDgramRelayTest, MediaRateIsWhatTheServerSent) {
  LossyDgramScript script;
  script.seed = 3;
  script.mediaLossPercent = 30;
  // Loss and duplication together make the bytes forwarded differ from the bytes received, so a
  // rate taken after the script's damage would show up below.
  script.mediaDuplicatePercent = 100;
  UdpEnd server, viewer;
  LossyDgramRelay relay("127.0.0.1", server.port, script);
  // Neither SCTP traffic nor the viewer's media counts.
  sockaddr_in upstream = greet(viewer, server, relay, sctp(0, 5000));
  viewer.sendToPort(relay.port(), media(0, 5000));
  server.sendTo(upstream, sctp(1, 5000));
  // The sample list is updated under the same lock as these counts, so once both datagrams are
  // counted the zero below is final. Either would exceed the 2190 media bytes sent afterwards.
  ASSERT_TRUE(waitFor([&] {
    return relay.counts(DgramKind::kMedia, DgramDirection::kToServer).received == 1 &&
           relay.counts(DgramKind::kSctp, DgramDirection::kToViewer).received == 1;
  }));
  EXPECT_EQ(relay.maxMediaBytesPerSecond(), 0u);
  uint64_t sent = 0;
  for (uint32_t seq = 0; seq < 20; seq++) {
    server.sendTo(upstream, media(seq, 100 + seq));
    sent += 100 + seq;
  }
  ASSERT_TRUE(waitFor(
      [&] { return relay.counts(DgramKind::kMedia, DgramDirection::kToViewer).received == 20; }));
  const DgramCounts c = relay.counts(DgramKind::kMedia, DgramDirection::kToViewer);
  EXPECT_GT(c.forwardedBytes, sent);
  EXPECT_LE(relay.maxMediaBytesPerSecond(), sent);
  // 119 is the largest single datagram, 100 + 19. That bound holds even if a slow machine spreads
  // the datagrams over several seconds.
  EXPECT_GE(relay.maxMediaBytesPerSecond(), 119u);
}

TEST(LossyDgramRelayTest, BadScriptsAndAddressesAreRefused) {
  struct Case {
    const char* name;
    LossyDgramScript script;
    const char* address;
  };
  LossyDgramScript negative, over, window;
  negative.mediaLossPercent = -1;
  over.sctpLossPercent = 101;
  window.reorderDelayMinMs = 50;
  window.reorderDelayMaxMs = 10;
  const Case cases[] = {{"negative loss", negative, "127.0.0.1"},
                        {"over 100", over, "127.0.0.1"},
                        {"empty delay window", window, "127.0.0.1"},
                        {"no numeric address", LossyDgramScript{}, "localhost"}};
  // Nothing has to listen on the port, because each case throws before a socket is made.
  for (const Case& c : cases)
    EXPECT_THROW(LossyDgramRelay(c.address, 5900, c.script), plat::Exception) << c.name;
}

TEST(LossyDgramRelayTest, RelaysOverIpv6Loopback) {
  int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  // This socket plays the server and at the same time shows whether the machine has an IPv6
  // loopback at all.
  if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    if (probe >= 0) ::close(probe);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  LossyDgramRelay relay("::1", ntohs(a.sin6_port), LossyDgramScript{});
  EXPECT_EQ(relay.target(), "[::1]:" + std::to_string(relay.port()));
  int viewer = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to = a;
  to.sin6_port = htons(uint16_t(relay.port()));
  const std::vector<uint8_t> d = media(9);
  EXPECT_EQ(::sendto(viewer, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(d.size()));
  pollfd p{probe, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  uint8_t got[16];
  EXPECT_EQ(::recv(probe, got, sizeof got, 0), ssize_t(d.size()));
  ::close(viewer);
  ::close(probe);
}

TEST(LossyDgramRelayTest, KeepsDatagramsWholeOverANarrowLink) {
  NetnsLink link(500);
  if (!link.ok()) GTEST_SKIP() << link.whyNot();
  int server = link.socketInside(AF_INET, SOCK_DGRAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, link.insideAddress().c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), len), 0) << strerror(errno);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
  {
    LossyDgramRelay relay(link.insideAddress(), ntohs(a.sin_port), LossyDgramScript{});
    UdpEnd viewer;
    // 472 bytes fill the link's 500 with the IP and UDP headers.
    for (size_t size : {472, 473, 1400, 10}) viewer.sendToPort(relay.port(), sctp(1, size));
    // Datagrams count as received even when the kernel then refuses to send them on, so all four
    // are awaited here.
    ASSERT_TRUE(waitFor(
        [&] { return relay.counts(DgramKind::kSctp, DgramDirection::kToServer).received == 4; }));
    std::vector<size_t> got;
    // Only the first read may wait; the timeout is 0 from then on.
    for (int timeoutMs = 60000; got.size() < 2; timeoutMs = 0) {
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      uint8_t buf[2048];
      got.push_back(size_t(std::max<ssize_t>(::recv(server, buf, sizeof buf, 0), 0)));
    }
    EXPECT_EQ(got, (std::vector<size_t>{472, 10}));
    // The two oversized datagrams show only as the gap between 4 received and 2 forwarded, since
    // lost counts the script's decisions alone.
    EXPECT_EQ(relay.counts(DgramKind::kSctp, DgramDirection::kToServer).forwarded, 2u);
  }
  ::close(server);
}

}  // namespace lossyrelaytest
}  // namespace qorSvr
