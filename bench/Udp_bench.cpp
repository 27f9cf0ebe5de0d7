// UDP datagrams per second on loopback: through the listener, which finds
// each source's peer and hands it the datagram, against a bare recvmsg loop
// on one socket; and SCTP INITs answered by the listener with its SCTP peer
// stack, from sources it has never heard against one source over and over. Each pass sends a batch
// from every sender, then reads until the batch is in. Both receiving sockets get the listener's
// buffer sizes, so that neither side loses datagrams at its receive buffer; "lost" counts what
// still went missing, and a run that lost any is marked as an error, since its rate would not
// compare.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/SctpPeerStack.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/io/UdpPeerStack.h"

namespace {

// 16 senders' batches (128 datagrams) fit the listener's receive buffer.
constexpr int kBatch = 8;
constexpr int kSize = 1000;

// A peer stack that only counts what reaches it.
class CountingStack : public io::UdpPeerStack, private io::DgramHandler {
 public:
  CountingStack(const plat::SharedPtr<io::Dgram>& d, int64_t* count) : dgram_(d), count_(count) {
    dgram_->setHandler(this);
  }
  ~CountingStack() override { dgram_->setHandler(nullptr); }
  bool hasAssociations() override { return true; }
  void failAll(const plat::Exception&) override {}

 private:
  void dgramReadable(io::Dgram* d) override {
    while (d->receive()) ++*count_;
  }
  plat::SharedPtr<io::Dgram> dgram_;
  int64_t* count_;
};

class CountingFactory : public io::UdpPeerStackCallback {
 public:
  io::UdpPeerStack* makeUdpPeerStack(const plat::SharedPtr<io::Dgram>& d, io::UdpPeerEvents*,
                                     io::IoAcceptor*, bool) override {
    return new CountingStack(d, &count);
  }
  int64_t count = 0;
};

class NoAcceptor : public io::IoAcceptor {
 public:
  void ioAccept(io::Io* io) override { io->shutdown(false, false); }
};

std::vector<std::unique_ptr<io::UdpDgram>> makeSenders(int n, const io::IpInfo& to) {
  std::vector<std::unique_ptr<io::UdpDgram>> senders;
  for (int i = 0; i < n; i++) {
    senders.push_back(std::make_unique<io::UdpDgram>(io::IpInfo("127.0.0.1", 0)));
    senders.back()->connectTo(to);
  }
  return senders;
}

void sendBatch(std::vector<std::unique_ptr<io::UdpDgram>>& senders) {
  static const std::vector<char> payload(kSize, 'x');
  for (auto& s : senders)
    for (int i = 0; i < kBatch; i++) s->sendBytes(payload.data(), kSize);
}

// Reports the totals; datagrams that never arrived spoil the figure.
void report(benchmark::State& state, int64_t received, int64_t sent) {
  state.SetItemsProcessed(received);
  state.SetBytesProcessed(received * kSize);
  state.counters["lost"] = double(sent - received);
  if (received != sent) state.SkipWithError("datagrams lost at the receive buffer");
}

void BM_PerPeerListener(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  io::FdSelectManager mgr;
  CountingFactory factory;
  io::setUdpPeerStackCallback(&factory);
  NoAcceptor acceptor;
  {
    io::UdpListener listener(0, nullptr, false);
    listener.setAcceptor(&acceptor);
    listener.setListenAddresses("127.0.0.1");
    int port = io::UdpDgram(io::IpInfo("127.0.0.1", 0)).localAddress().port();
    listener.setPort(port);
    if (listener.socketCount() != 1) {
      state.SkipWithError("no listening socket");
      io::setUdpPeerStackCallback(nullptr);
      return;
    }
    auto senders = makeSenders(peers, listener.sockets()[0]->localAddress());
    int64_t sent = 0;
    for (auto _ : state) {
      sent += int64_t(peers) * kBatch;
      sendBatch(senders);
      for (int idle = 0; factory.count < sent && idle < 50; idle++) mgr.processEvents(10);
    }
    report(state, factory.count, sent);
  }
  io::setUdpPeerStackCallback(nullptr);
}
BENCHMARK(BM_PerPeerListener)->Arg(1)->Arg(16);

void BM_RawRecvmsg(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  io::UdpDgram socket(io::IpInfo("127.0.0.1", 0));
  socket.setBufferSizes();  // as the listener does for its sockets
  auto senders = makeSenders(peers, socket.localAddress());
  std::vector<char> buffer(65536);
  struct sockaddr_storage from;
  int64_t count = 0, sent = 0;
  for (auto _ : state) {
    sent += int64_t(peers) * kBatch;
    sendBatch(senders);
    while (count < sent) {
      struct iovec iov = {buffer.data(), buffer.size()};
      struct msghdr msg {};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (::recvmsg(socket.fd, &msg, MSG_DONTWAIT) < 0) break;
      count++;
    }
  }
  report(state, count, sent);
}
BENCHMARK(BM_RawRecvmsg)->Arg(1)->Arg(16);

// Sockets on `n` loopback addresses 127.3.x.y (one address when n is 1).
std::vector<int> initSources(int n) {
  // The I/O layer keeps the descriptor limit to what select takes; these
  // sockets are never watched by it.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < rlim_t(n) + 256 && limit.rlim_max >= rlim_t(n) + 256) {
    limit.rlim_cur = rlim_t(n) + 256;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f030000u | uint32_t(i / 250) << 8 | uint32_t(i % 250 + 1));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// A batch of 32-byte INITs, each source in turn, until every one has its
// INIT ACK. With 2000 sources no INIT comes from a source the listener
// heard within the last 1999; with 1 all come from the same one.
void BM_SctpInitsToListener(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  constexpr int kInitBatch = 64;
  io::FdSelectManager mgr;
  io::setUdpPeerStackCallback(&io::sctpPeerStackFactory());
  NoAcceptor acceptor;
  std::vector<int> fds;
  {
    io::UdpListener listener(0, nullptr, false);
    listener.setAcceptor(&acceptor);
    listener.setListenAddresses("127.0.0.1");
    int port = io::UdpDgram(io::IpInfo("127.0.0.1", 0)).localAddress().port();
    listener.setPort(port);
    // After the listener's socket, which the select loop must be able to watch.
    fds = initSources(sources);
    if (listener.socketCount() != 1 || int(fds.size()) != sources) {
      state.SkipWithError(listener.socketCount() != 1 ? "no listening socket"
                                                      : "too few source addresses");
    } else {
      const uint8_t init[32] = {0x13, 0x88, 0x26, 0xab, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 20,
                                0x12, 0x34, 0x56, 0x78, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9};
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size_t next = 0;
      int64_t sent = 0, answered = 0;
      uint8_t buf[1500];
      for (auto _ : state) {
        std::vector<int> batch;
        for (int i = 0; i < kInitBatch; i++) {
          int fd = fds[next++ % fds.size()];
          if (sendto(fd, init, sizeof init, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
              sizeof init) {
            batch.push_back(fd);
            sent++;
          }
        }
        for (int idle = 0; !batch.empty() && idle < 200; idle++) {
          mgr.processEvents(0);
          for (size_t k = 0; k < batch.size();) {
            if (recv(batch[k], buf, sizeof buf, 0) >= 0) {
              answered++;
              batch[k] = batch.back();
              batch.pop_back();
            } else {
              k++;
            }
          }
        }
      }
      state.SetItemsProcessed(answered);
      state.counters["unanswered"] = double(sent - answered);
      state.counters["peers"] = listener.peerCount();
    }
  }
  for (int fd : fds) close(fd);
  io::setUdpPeerStackCallback(nullptr);
}
BENCHMARK(BM_SctpInitsToListener)->Arg(1)->Arg(2000)->UseRealTime();

}  // namespace
