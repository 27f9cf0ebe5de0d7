// One SCTP association's goodput on loopback, with its baselines in the same
// run: over the pair that the connectivity checks activated (against the
// association over the UDP listener's transport), the raw UDP ceiling (a plain sendmmsg/recvmmsg
// loop of the same datagram size) and loopback TCP. Every variant runs both ends on this one
// thread, so the CPU figures (cpu_s_per_GB: process CPU seconds per 10^9
// payload bytes) compare directly. Then the cost of one SACK against a full
// window, by window size and by the number of TSNs it changes. And 100 MB
// each way over the simulated path with 5 % loss, reordering and duplicates
// under the fake clock (sim_s: the simulated seconds it took).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/BulkEnds.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpAssocLink_test.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/io/SctpLink_test.h"
#include "kqcore/base/io/SctpPeerStack.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/hosted/IceDgram.h"
#include "libs/hosted/UdpIceSender.h"
#include "tools/refviewer/ViewerIce.h"

namespace {

constexpr int64_t kTransfer = 64 << 20;  // payload bytes per iteration
constexpr int kDatagram = 1500;          // the association's packet size on loopback

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void report(benchmark::State& state, int64_t bytes, double cpu) {
  state.SetBytesProcessed(bytes);
  state.counters["cpu_s_per_GB"] = bytes > 0 ? cpu / (double(bytes) / 1e9) : 0;
}

using bulk::Sink;
using bulk::Source;

struct Server : io::IoAcceptor {
  void ioAccept(io::Io* io) override {
    accepted = io;
    io->setHandler(&sink, true);
  }
  io::Io* accepted = nullptr;
  Sink sink;
};

struct Client : io::IoConnected {
  void connected(io::IoConnector*, io::Io* i) override { io = i; }
  void connectFailed(io::IoConnector*, const plat::Exception&) override { failed = true; }
  io::Io* io = nullptr;
  bool failed = false;
};

// 64 MiB per iteration from the client's association to the server's, once
// both are up.
void measureAssociation(benchmark::State& state, io::FdSelectManager& loop, Client& client,
                        Server& server) {
  Source source;
  client.io->setHandler(&source, false);
  // Let path-MTU probing settle first.
  for (int i = 0; i < 100; i++) loop.processEvents(5);
  double cpu0 = cpuSeconds();
  int64_t start = server.sink.received;
  for (auto _ : state) {
    source.target += kTransfer;
    int64_t want = server.sink.received + kTransfer;
    source.fill(client.io);
    while (server.sink.received < want) loop.processEvents(50);
  }
  report(state, server.sink.received - start, cpuSeconds() - cpu0);
  // Loss at a full receive buffer shows here (and as waiting in real time).
  if (auto* sctp = dynamic_cast<io::SctpIo*>(client.io))
    state.counters["rtx_chunks"] = double(sctp->output().chunksRetransmitted());
  client.io->shutdown(false, false);
  server.accepted->shutdown(false, false);
  for (int i = 0; i < 50; i++) loop.processEvents(2);
}

// Runs the loop until both ends of the association are up; false (and the
// benchmark skipped) when they are not within five seconds.
bool awaitAssociation(benchmark::State& state, io::FdSelectManager& loop, Client& client,
                      Server& server) {
  for (int i = 0; i < 500 && !(client.io && server.accepted) && !client.failed; i++)
    loop.processEvents(10);
  if (client.io && server.accepted) return true;
  state.SkipWithError("no association");
  return false;
}

void BM_SctpAssociationLoopback(benchmark::State& state) {
  io::FdSelectManager loop;
  io::setUdpPeerStackCallback(&io::sctpPeerStackFactory());
  Server server;
  {
    io::UdpListener listener(0, nullptr, false);
    listener.setListenAddresses("127.0.0.1");
    listener.setAcceptor(&server);
    int port = io::UdpDgram(io::IpInfo("127.0.0.1", 0)).localAddress().port();
    listener.setPort(port);
    plat::SharedPtr<io::UdpDgram> sock(new io::UdpDgram(io::IpInfo("127.0.0.1", 0)));
    sock->connectTo(io::IpInfo("127.0.0.1", port));
    plat::SharedPtr<io::PortDgramSwitch> sw(
        new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(sock), nullptr));
    Client client;
    auto connector =
        std::make_unique<io::SctpConnector>(plat::SharedPtr<io::DgramSwitch>(sw), 4000, 9899);
    connector->start(&client);
    if (awaitAssociation(state, loop, client, server))
      measureAssociation(state, loop, client, server);
    connector.reset();
  }
  io::setUdpPeerStackCallback(nullptr);
}
BENCHMARK(BM_SctpAssociationLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

struct IceUp : hosted::IceHandler, refviewer::ViewerIce::Callback {
  void iceSucceeded() override { server = true; }
  void iceFailed(const plat::Exception&) override { failed = true; }
  void iceActive(refviewer::ViewerIce*) override { viewer = true; }
  void iceGaveUp(refviewer::ViewerIce*, const char*) override { failed = true; }
  bool server = false, viewer = false, failed = false;
};

// The same bytes from a server's association over the pair that the
// connectivity checks activated (its sender's socket) to the reference
// viewer's end of the checks, which carries the listener. As in the
// baseline, the sending association does not probe, the listening one does.
void BM_SctpOverIcePairLoopback(benchmark::State& state) {
  io::FdSelectManager loop;
  IceUp up;
  plat::MBuf<unsigned char> serverSecret(16, true), viewerSecret(16, true);
  for (int i = 0; i < 16; i++) {
    serverSecret[i] = (unsigned char)i;
    viewerSecret[i] = (unsigned char)(100 + i);
  }
  Server server;
  {
    plat::SharedPtr<hosted::IceDgram> ice(new hosted::IceDgram(nullptr, false, &up));
    refviewer::ViewerIce viewer(&up, {});
    io::IpInfo viewerAddress = viewer.addLocal(io::IpInfo("127.0.0.1", 0));
    plat::SharedPtr<io::UdpDgram> sock(new io::UdpDgram(io::IpInfo("127.0.0.1", 0)));
    sock->setBufferSizes();
    io::IpInfo serverAddress = sock->localAddress();
    ice->start({plat::SharedPtr<hosted::IceSender>(new hosted::UdpIceSender(sock))},
               {plat::SharedPtr<hosted::IceRemote>(new hosted::IpIceRemote(viewerAddress))},
               {serverSecret.length(), serverSecret.data()},
               {viewerSecret.length(), viewerSecret.data()});
    viewer.start({serverAddress}, viewerSecret, serverSecret);
    for (int i = 0; i < 500 && !(up.server && up.viewer) && !up.failed; i++) loop.processEvents(10);
    if (!up.server || !up.viewer) {
      state.SkipWithError("no active pair");
      return;
    }
    plat::SharedPtr<io::PortDgramSwitch> sw(new io::PortDgramSwitch(viewer.path(), nullptr));
    io::SctpListener listener(plat::SharedPtr<io::DgramSwitch>(sw), 9899, &server);
    listener.setMtuProbing(true);
    Client client;
    auto connector =
        std::make_unique<io::SctpConnector>(plat::SharedPtr<io::DgramSwitch>(ice), 9899, 9899);
    connector->start(&client);
    if (awaitAssociation(state, loop, client, server))
      measureAssociation(state, loop, client, server);
    connector.reset();
    ice->shutdown();
  }
}
BENCHMARK(BM_SctpOverIcePairLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ceiling: the same bytes in datagrams of the association's size,
// batches of 64 with sendmmsg and recvmmsg on one thread.
void BM_RawUdpMmsgLoopback(benchmark::State& state) {
  io::UdpDgram rx(io::IpInfo("127.0.0.1", 0)), tx(io::IpInfo("127.0.0.1", 0));
  rx.setBufferSizes();
  tx.connectTo(rx.localAddress());
  constexpr int kBatch = 64;
  std::vector<uint8_t> out(size_t(kBatch) * kDatagram, 0x5a), in(size_t(kBatch) * 2048);
  mmsghdr sendv[kBatch], recvv[kBatch];
  iovec sendIov[kBatch], recvIov[kBatch];
  for (int i = 0; i < kBatch; i++) {
    sendIov[i] = {out.data() + size_t(i) * kDatagram, size_t(kDatagram)};
    recvIov[i] = {in.data() + size_t(i) * 2048, 2048};
    sendv[i] = {};
    sendv[i].msg_hdr.msg_iov = &sendIov[i];
    sendv[i].msg_hdr.msg_iovlen = 1;
    recvv[i] = {};
    recvv[i].msg_hdr.msg_iov = &recvIov[i];
    recvv[i].msg_hdr.msg_iovlen = 1;
  }
  // The payload a datagram of this size carries in the association.
  const int64_t payload = kDatagram - 12 - 16;
  int64_t received = 0;
  double cpu0 = cpuSeconds();
  for (auto _ : state) {
    int64_t want = received + kTransfer;
    while (received < want) {
      int sent = sendmmsg(tx.fd, sendv, kBatch, 0);
      if (sent <= 0) continue;
      int got = 0;
      while (got < sent) {
        int n = recvmmsg(rx.fd, recvv, unsigned(sent - got), MSG_DONTWAIT, nullptr);
        if (n <= 0) break;  // lost at the buffer: send more
        got += n;
      }
      received += int64_t(got) * payload;
    }
  }
  report(state, received, cpuSeconds() - cpu0);
}
BENCHMARK(BM_RawUdpMmsgLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpLoopback(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no listening socket");
    ::close(lfd);
    return;
  }
  int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("no connection");
    ::close(cfd);
    ::close(lfd);
    return;
  }
  int sfd = ::accept(lfd, nullptr, nullptr);
  fcntl(cfd, F_SETFL, O_NONBLOCK);
  fcntl(sfd, F_SETFL, O_NONBLOCK);
  std::vector<uint8_t> out(65536, 0x5a), in(65536);
  int64_t received = 0;
  double cpu0 = cpuSeconds();
  for (auto _ : state) {
    int64_t want = received + kTransfer;
    while (received < want) {
      ssize_t w = ::write(cfd, out.data(), out.size());
      (void)w;
      for (;;) {
        ssize_t r = ::read(sfd, in.data(), in.size());
        if (r <= 0) break;
        received += r;
      }
    }
  }
  report(state, received, cpuSeconds() - cpu0);
  ::close(sfd);
  ::close(cfd);
  ::close(lfd);
}
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// One SACK against `window` bytes in flight, gap-acking `changed` TSNs at
// the front of the window; the stream is rebuilt for each, and only the
// SACK is timed.
void BM_SackAgainstFullWindow(benchmark::State& state) {
  const int window = int(state.range(0)) << 20;
  const int changed = int(state.range(1));
  sctptest::FakeTimers timers;
  for (auto _ : state) {
    auto assoc = std::make_unique<sctptest::FakeAssoc>();
    assoc->trace = io::SctpDebug(0);
    auto out = std::make_unique<io::SctpOutStream>(assoc.get(), [&](io::BbrCallback* cb) {
      return std::make_unique<sctptest::FixedModel>(cb, window + (1 << 20), 1 << 30);
    });
    out->start(io::SctpOutStream::kMaxPeerRwnd, 1000, sctptest::fakeNow() - 100000);
    std::vector<uint8_t> block(65536, 1);
    // Up to the window, or as far as the peer's window lets it go.
    for (int32_t before = -1; out->bytesInFlight() < window && out->bytesInFlight() > before;) {
      before = out->bytesInFlight();
      int n = std::min(out->spaceAvailable(), int(block.size()));
      if (n <= 0) break;
      out->writeBytes(block.data(), n);
      out->flush();
      timers.advanceMs(1);  // the stand-in model sends once per millisecond
    }
    uint32_t inFlight = out->sendTsn() - 1000;
    // TSN 1000 is missing and every second one after it arrives: `changed`
    // one-TSN gap blocks at the front of the window (cumulative ack 999).
    io::TsnRangeList gaps;
    for (int i = 1; i <= changed && uint32_t(2 * i) < inFlight; i++) {
      uint32_t tsn = 1000 + 2 * uint32_t(i);
      gaps.push_back({tsn, tsn + 1});
    }
    rdr::MemOutStream sack;
    io::writeSackChunk(sack, 999, io::SctpOutStream::kMaxPeerRwnd, gaps, int(gaps.size()));
    io::SctpChunkView view{int(sack.length()), sack.data()};
    // The test transport's record of the window's packets stays out of the
    // timing (a packet the SACK lets out would grow it).
    assoc->link.sent.clear();
    assoc->link.sent.shrink_to_fit();
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    out->handleSack(view);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    state.SetIterationTime(double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9);
  }
  state.counters["changed_tsns"] = changed;
  state.counters["window_MiB"] = double(window >> 20);
}
BENCHMARK(BM_SackAgainstFullWindow)
    ->ArgsProduct({{1, 8}, {1, 16, 256}})
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

void BM_SimulatedImpairedPath100MB(benchmark::State& state) {
  const uint64_t kBytes = 100ull << 20;
  for (auto _ : state) {
    sctpassoc::PathConfig cfg;
    cfg.bytesPerMs = 100000;  // 100 MB/s
    cfg.loss = double(state.range(0)) / 100;
    cfg.duplicate = double(state.range(1)) / 100;
    cfg.reorder = double(state.range(2)) / 100;
    sctpassoc::Pair pair(cfg);
    if (!pair.connect(20000)) {
      state.SkipWithError("no association");
      return;
    }
    sctpassoc::Pump server(kBytes, 1, 2), client(kBytes, 2, 1);
    server.attach(pair.accepted.ios.at(0));
    client.attach(pair.result.io);
    plat::Time start = sctptest::fakeNow();
    bool done = pair.path.runUntil(
        [&] { return server.received == kBytes && client.received == kBytes; }, 600000);
    state.counters["sim_s"] = double(sctptest::fakeNow() - start) / 1e7;
    state.counters["corrupt"] = double(server.corrupt + client.corrupt);
    io::SctpOutStream& cout = pair.result.io->output();
    state.counters["rtx_chunks"] = double(cout.chunksRetransmitted());
    state.counters["btlbw_MBps"] = cout.model().btlBw() * 1e7 / 1e6;
    state.counters["cwnd_KiB"] = double(cout.model().cwnd()) / 1024;
    state.counters["rto_ms"] = double(cout.rtoMs());
    if (!done || server.corrupt + client.corrupt)
      state.SkipWithError("bytes did not arrive intact");
    pair.result.io->shutdown(false, false);
    pair.accepted.ios[0]->shutdown(false, false);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kBytes));
}
// Percent loss, duplicates and reordering; the clean path is the baseline.
BENCHMARK(BM_SimulatedImpairedPath100MB)
    ->Args({0, 0, 0})
    ->Args({5, 0, 0})
    ->Args({0, 5, 0})
    ->Args({0, 0, 5})
    ->Args({0, 5, 5})
    ->Args({5, 5, 5})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
