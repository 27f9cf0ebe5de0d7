// UDP datagrams per second on loopback: through the listener, which finds
// each source's peer and hands it the datagram, against a bare recvmsg loop
// on one socket. Each pass sends a batch from every sender, then reads until
// the batch is in. Both receiving sockets get the listener's buffer sizes, so
// that neither side loses datagrams at its receive buffer; "lost" counts
// what still went missing, and a run that lost any is marked as an error,
// since its rate would not compare.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/Listener.h"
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

}  // namespace
