/*
 * Connects to a server over SCTP on top of UDP and hands the caller an ordinary stream socket.
 * connect() resolves the target, start() makes two socketpairs and a thread, and run() on that
 * thread sets up the association and then copies stream bytes and media datagrams between it and
 * the sockets. wait() blocks the caller until run() has decided between success and failure. Media
 * keys may come from another thread, so mediaKey() queues them under the mutex and run() applies
 * them between turns of its loop.
 */
#include "tools/refviewer/SctpConnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/crypto/AesGcmDgram.h"
#include "kqcore/base/crypto/HmacShaDgram.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/PortDgram.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/RandomSource.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/Exceptions.h"

namespace refviewer {

namespace {

// "host:port", "[v6]:port" or "host" (port 5900), resolved to a numeric
// address.
void resolveTarget(const std::string& target, std::string* address, int* port) {
  // A v6 address needs its brackets: without them the text after the last colon is taken as the
  // port. "[v6]" alone keeps 5900.
  std::string host = target, portText = "5900";
  if (!target.empty() && target[0] == '[') {
    size_t close = target.find(']');
    if (close == std::string::npos) throw plat::Exception(0, "bad address \"%s\"", target.c_str());
    host = target.substr(1, close - 1);
    if (close + 2 < target.size() && target[close + 1] == ':') portText = target.substr(close + 2);
  } else if (size_t colon = target.rfind(':'); colon != std::string::npos) {
    host = target.substr(0, colon);
    portText = target.substr(colon + 1);
  }
  char* end = nullptr;
  long p = strtol(portText.c_str(), &end, 10);
  // An empty port, as in "host:", reads as 0 and fails the range check; trailing letters are
  // caught by *end.
  if (!end || *end || p < 1 || p > 65535)
    throw plat::Exception(0, "bad port in \"%s\"", target.c_str());
  *port = int(p);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* ai = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &ai);
  if (rc != 0 || !ai) throw plat::Exception(0, "cannot resolve \"%s\"", host.c_str());
  char text[INET6_ADDRSTRLEN] = {};
  const void* a =
      ai->ai_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
  // The first result is used, whichever family it has. Its text must be made before
  // freeaddrinfo(), because a points into ai.
  inet_ntop(ai->ai_family, a, text, sizeof text);
  freeaddrinfo(ai);
  *address = text;
}

// Copies what the association delivers to the viewer's socket.
class Relay : public io::IoHandler {
 public:
  explicit Relay(int fd) : fd_(fd) {}
  void ioReadable(io::Io* io) override {
    for (;;) {
      int n = 65536;
      // n is passed by pointer and afterwards used as the byte count, so it is set anew on each
      // turn.
      const uint8_t* p = io->in->tryReadItems(1, &n, false);
      if (!p) break;
      writeAll(p, n);
      io->in->setCheckpoint();
    }
  }
  void ioShutdown(io::Io*) override { closed = true; }
  // Ends the loop in run() once set.
  bool closed = false;

 private:
  // A stream write may take fewer bytes than offered, so this goes on until all n are written or
  // an error throws.
  void writeAll(const uint8_t* p, int n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, size_t(n));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw plat::SystemException("write", errno);
      p += w;
      n -= int(w);
    }
  }
  int fd_;
};

// The media datagram between the port pair and the viewer's packet socket,
// with the protection the session's keys call for.
class MediaRelay : public io::DgramHandler {
 public:
  MediaRelay(const plat::SharedPtr<io::DgramSwitch>& sw, int fd)
      : plain_(new io::PortDgram(sw, kMediaPort, kMediaPort)), fd_(fd) {
    // Traffic uses the plain port pair until keyed() puts a wrapper in its place.
    active_ = plain_.get();
    active_->setHandler(this);
  }
  // Detaches this object, so that the datagram does not call a handler that no longer exists.
  ~MediaRelay() override { active_->setHandler(nullptr); }

  void dgramReadable(io::Dgram* d) override {
    while (std::optional<rdr::Bytes> b = d->receive()) {
      // A viewer that falls behind loses datagrams, as over UDP.
      ssize_t w;
      do {
        // MSG_NOSIGNAL turns a closed viewer end into an error return instead of SIGPIPE, which
        // would by default end the process.
        w = ::send(fd_, b->data, size_t(b->length), MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (w < 0 && errno == EINTR);
    }
  }

  // What the viewer wrote, sent on; false once the viewer's end has gone.
  bool forward() {
    uint8_t buf[65536];
    for (;;) {
      // The socket is SOCK_SEQPACKET, so each call takes one whole datagram and boundaries survive
      // the copy.
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // Nothing more to read right now is the normal way out and keeps media open; other errors
      // count as the viewer's end having gone.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false;
      try {
        active_->sendBytes(buf, int(n));
      } catch (plat::Exception&) {
        // A datagram the path refuses is lost, as over UDP.
      }
    }
  }

  // Each wrapper is built on plain_ at the first key of its kind and kept, so a later key replaces
  // that direction's key in place.
  void key(const SctpBridge::PendingKey& k) {
    int dir = k.outgoing ? crypto::TaggedDgram::DIR_OUT : crypto::TaggedDgram::DIR_IN;
    if (k.kind == MediaKeyListener::Kind::AesGcm) {
      if (!gcm_) gcm_ = plat::SharedPtr<crypto::AesGcmDgram>(new crypto::AesGcmDgram(plain_));
      gcm_->setKey(k.key, k.nonce.data(), dir);
      keyed(gcmKeyed_, dir, gcm_.get());
    } else {
      if (!hmac_)
        hmac_ = plat::SharedPtr<crypto::HmacShaDgram>(new crypto::HmacShaDgram(plain_, 160));
      hmac_->setKey(k.key, k.nonce.data(), dir);
      keyed(hmacKeyed_, dir, hmac_.get());
    }
  }

  static constexpr uint16_t kMediaPort = 5004;

 private:
  // A kind takes over once both of its directions have keys.
  void keyed(bool (&both)[2], int dir, io::Dgram* wrapper) {
    // Acts just at the moment the second direction gets its key: after the outgoing key alone
    // nothing changes, and the incoming one then makes the switch. A later key for a complete kind
    // returns early, so rekeying one kind does not take over from the other. dir indexes the
    // array, so both direction constants must be 0 or 1.
    bool before = both[0] && both[1];
    both[dir] = true;
    if (before || !(both[0] && both[1]) || active_ == wrapper) return;
    active_->setHandler(nullptr);
    active_ = wrapper;
    active_->setHandler(this);
  }

  plat::SharedPtr<io::Dgram> plain_;
  plat::SharedPtr<crypto::AesGcmDgram> gcm_;
  plat::SharedPtr<crypto::HmacShaDgram> hmac_;
  bool gcmKeyed_[2] = {false, false};
  bool hmacKeyed_[2] = {false, false};
  // Points into plain_, gcm_ or hmac_, which own the object; it is the one that has this relay as
  // its handler.
  io::Dgram* active_;
  int fd_;
};

// While io is null and failed is false, the attempt is still pending; the maker in connect() polls
// both. The error is kept as text because the exception is only lent for the call.
struct ConnectResult : io::IoConnected {
  void connected(io::IoConnector*, io::Io* i) override { io = i; }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    failed = true;
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    error = text;
  }
  io::Io* io = nullptr;
  bool failed = false;
  std::string error;
};

}  // namespace

SctpBridge::~SctpBridge() {
  // The join comes first because run() uses members of this object until it returns.
  if (thread_.joinable()) thread_.join();
  if (viewerFd_ >= 0) ::close(viewerFd_);
  if (mediaFd_ >= 0) ::close(mediaFd_);
}

void SctpBridge::mediaKey(bool outgoing, Kind kind, const plat::MBuf<unsigned char>& key,
                          const unsigned char* nonce) {
  // The nonce arrives without a length, so the kind decides it; the caller must supply at least
  // that many bytes.
  int nonceLen = kind == Kind::AesGcm ? 12 : 16;
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.push_back({outgoing, kind, plat::MBuf<unsigned char>(key.data(), key.length(), true),
                   plat::MBuf<unsigned char>(nonce, nonceLen, true)});
}

std::vector<SctpBridge::PendingKey> SctpBridge::takeKeys() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PendingKey> out;
  // Swapping keeps the lock short: the keys are applied in arrival order without holding up
  // mediaKey().
  out.swap(keys_);
  return out;
}

int SctpBridge::connect(const std::string& target, int timeoutMs) {
  std::string address;
  int port = 0;
  resolveTarget(target, &address, &port);
  start([address, port, timeoutMs](io::FdSelectManager& loop) {
    io::IpInfo dest(address.c_str(), port);
    plat::SharedPtr<io::UdpDgram> sock(new io::UdpDgram(dest.family(), 0));
    sock->connectTo(dest);
    Association a;
    a.dgrams = plat::SharedPtr<io::DgramSwitch>(
        new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(sock), nullptr));
    uint16_t localPort;
    plat::randomFill(&localPort, sizeof localPort);
    // Gives a port from 1024 to 61023; a random 65535, for example, becomes 1024 + 5535 = 6559.
    localPort = uint16_t(1024 + localPort % 60000);
    // The connector holds a pointer to the result, so both live in one shared object that a.keep
    // carries beyond this function. The result is declared first and thus destroyed last.
    struct Connecting {
      ConnectResult result;
      std::unique_ptr<io::SctpConnector> connector;
    };
    auto c = std::make_shared<Connecting>();
    c->connector = std::make_unique<io::SctpConnector>(a.dgrams, localPort, 9899);
    c->connector->start(&c->result);
    plat::Time deadline = plat::getMonoTime() + plat::Time(timeoutMs) * plat::kTimeUnitsPerMs;
    // run() has not reached its own loop yet, so events must be driven from here for the
    // connection to progress.
    while (!c->result.io && !c->result.failed && plat::getMonoTime() < deadline)
      loop.processEvents(20);
    if (!c->result.io)
      throw plat::Exception(0, "%s", c->result.failed ? c->result.error.c_str() : "timed out");
    a.io = c->result.io;
    a.keep = c;
    return a;
  });
  return wait(target);
}

void SctpBridge::start(Maker make) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw plat::SystemException("socketpair", errno);
  int media[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, media) != 0) {
    // close() may change errno, so the cause is saved first.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw plat::SystemException("socketpair", e);
  }
  viewerFd_ = fds[0];
  bridgeFd_ = fds[1];
  // Room for a burst of media while the viewer is drawing.
  int size = 4 << 20;
  for (int fd : media) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  mediaFd_ = media[0];
  bridgeMediaFd_ = media[1];
  // Started last, since run() reads the descriptors stored above without a lock.
  thread_ = std::thread(&SctpBridge::run, this, std::move(make));
}

int SctpBridge::wait(const std::string& what) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also covers a decision made before this call, whose notification would otherwise
  // be missed.
  changed_.wait(lock, [this] { return decided_; });
  if (!error_.empty()) {
    ::close(viewerFd_);
    viewerFd_ = -1;
    lock.unlock();
    thread_.join();
    throw plat::Exception(0, "SCTP connection to %s failed: %s", what.c_str(), error_.c_str());
  }
  int fd = viewerFd_;
  // The caller owns the descriptor from here on; -1 keeps the destructor from closing it too.
  viewerFd_ = -1;
  return fd;
}

void SctpBridge::run(Maker make) {
  auto decide = [this](const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first decision stands, so an exception after a successful connect cannot alter what
    // wait() reads.
    if (decided_) return;
    decided_ = true;
    error_ = error;
    changed_.notify_all();
  };
  int fd = bridgeFd_;
  try {
    // Declared before the association and the relays, so that it is destroyed after them.
    io::FdSelectManager loop;
    Association made;
    try {
      made = make(loop);
    } catch (plat::Exception& e) {
      char text[plat::Exception::kDisplaySize];
      e.display(text, sizeof text);
      decide(text);
      ::close(fd);
      ::close(bridgeMediaFd_);
      return;
    }
    decide("");
    Relay relay(fd);
    io::Io* io = made.io;
    io->setHandler(&relay, true);
    MediaRelay media(made.dgrams, bridgeMediaFd_);
    bool mediaOpen = true;
    bool viewerGone = false;
    plat::Time closeDeadline = 0;
    while (!relay.closed) {
      // The viewer's sockets and the key queue are not registered with the loop but checked by
      // hand after each turn, hence the short wait while the viewer is there.
      loop.processEvents(viewerGone ? 20 : 2);
      if (relay.closed) break;
      if (viewerGone) {
        // A peer that never ends the association does not hold the viewer.
        if (plat::getMonoTime() > closeDeadline) {
          io->setHandler(nullptr, false);
          io->shutdown(false, false);
          for (int i = 0; i < 5; i++) loop.processEvents(5);
          break;
        }
        continue;
      }
      // Keys go in before forwarding, so datagrams read in this turn already use them.
      for (PendingKey& k : takeKeys()) media.key(k);
      if (mediaOpen) mediaOpen = media.forward();
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
      // Reads no more than the association can take: with room for 5000 bytes at most 5000 are
      // read. The rest stays in the socketpair, which in time slows the viewer's writes.
      int room = io->out->spaceAvailable();
      if (room <= 0) continue;
      uint8_t buf[16384];
      ssize_t n = ::read(fd, buf, std::min<size_t>(sizeof buf, size_t(room)));
      if (n > 0) {
        try {
          io->out->writeBytes(buf, int(n));
          io->out->flush();
        } catch (plat::Exception&) {
          // The association has failed: its readable notice ends it.
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        viewerGone = true;
        // From now on the loop just waits for the association to close, for five seconds at most.
        closeDeadline = plat::getMonoTime() + 5 * plat::kTimeUnitsPerSec;
        io->shutdown(true, true);
      }
    }
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    // After a successful connect this has no effect, and the viewer simply sees its sockets close.
    decide(text);
  }
  ::close(fd);
  ::close(bridgeMediaFd_);
}

}  // namespace refviewer
