// Bulk transfer through a brokered connection on loopback, against the same
// transfer over a bare SCTP association in the same run. Both associations
// run over a pair that the connectivity checks activated, whose far end is
// the reference viewer's end of the checks with an SCTP listener; each
// iteration moves 64 MiB over each, in alternating order. One benchmark
// writes through the connection's output stream (server to viewer), the
// other reads through its input stream (viewer to server).
//
// Counters: hosted_MBps and bare_MBps (payload rates), ratio (hosted over
// bare; the goal is at least 0.95), and the heap allocations per MiB moved
// on each side (hosted_allocs_per_MiB, bare_allocs_per_MiB): the
// connection's streams add none of their own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "bench/AlternatingRuns.h"
#include "bench/BulkEnds.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/io/SctpListener.h"
#include "kqcore/base/io/SctpOutStream.h"
#include "kqcore/base/io/UdpDgram.h"
#include "libs/hosted/HostedIo.h"
#include "libs/hosted/IceDgram.h"
#include "libs/hosted/OfferAddress.h"
#include "libs/hosted/UdpIceSender.h"
#include "tools/refviewer/ViewerIce.h"

namespace {

// Brings up two associations, Bare and Brokered, on one event loop, each with a Viewer as its far
// end, and moves the same amount of data over both. The order in run is fixed: start both, wait
// for the offer, hand over the viewer's answer, then pump the loop until both ends of each
// association have an Io. Only then can transfer raise one End's source target and pump the loop
// until the other End's sink has received it. The replaced allocation functions add to one
// process-wide counter, which transfer reads before and after, so the allocations of both ends and
// of the loop are included.
std::atomic<int64_t> allocations{0};

}  // namespace

// The replacement pair: memory from malloc goes back with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // Relaxed order is enough because no other data is published through the counter. The call is
  // counted before malloc, so a failed attempt counts too.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for exhausted memory here, so an empty
  // request asks for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Counts and allocates by itself instead of forwarding to the single-object form, so an array
// counts once.
void* operator new[](size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// The sized forms ignore the size because free needs only the pointer. Releases are not counted.
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

// 64 << 20 is 67108864, which still fits an int before it is widened.
constexpr int64_t kTransfer = 64 << 20;

using bulk::Sink;
using bulk::Source;

// One end with a source and a sink on it.
struct End {
  // Null until attach; the up() of Bare and Brokered takes a set pointer as the sign that this end
  // is connected.
  io::Io* io = nullptr;
  Source source;
  Sink sink;
  // Handlers: the source and the sink share the end.
  struct Both : io::IoHandler {
    End* end;
    void ioReadable(io::Io* io) override { end->sink.ioReadable(io); }
    void ioWritable(io::Io* io) override { end->source.ioWritable(io); }
  } both;
  // The back pointer must be set before the handler is installed, since both callbacks go through
  // it. The Io is given the address of a member, so an End must stay where it is while its Io can
  // still call back.
  void attach(io::Io* i) {
    io = i;
    both.end = this;
    io->setHandler(&both, true);
  }
};

// The viewer's end of the checks and the listener over its path.
struct Viewer : refviewer::ViewerIce::Callback, io::IoAcceptor {
  Viewer() : ice(this, {}) {}
  // The listener can exist only from here on, because it runs over the path that the checks have
  // just made active. Its port is the one Bare's connector names as the remote port.
  void iceActive(refviewer::ViewerIce*) override {
    sw.reset(new io::PortDgramSwitch(ice.path(), nullptr));
    listener.reset(new io::SctpListener(plat::SharedPtr<io::DgramSwitch>(sw), 9899, this));
    listener->setMtuProbing(true);
  }
  void iceGaveUp(refviewer::ViewerIce*, const char*) override { failed = true; }
  // Completes the viewer's half of up(); the other half comes from the connecting side.
  void ioAccept(io::Io* io) override { end.attach(io); }
  refviewer::ViewerIce ice;
  plat::SharedPtr<io::PortDgramSwitch> sw;
  std::unique_ptr<io::SctpListener> listener;
  End end;
  bool failed = false;
};

// Sixteen consecutive byte values from the seed: secret(1) is 1 to 16, secret(100) is 100 to 115.
// Being predictable, the same bytes can be given to both sides.
plat::MBuf<unsigned char> secret(unsigned char seed) {
  plat::MBuf<unsigned char> s(16, true);
  for (int i = 0; i < 16; i++) s[i] = (unsigned char)(seed + i);
  return s;
}

plat::SharedPtr<hosted::UdpIceSender> loopbackSender() {
  // Port 0 lets the system pick a free port, so callers must ask the socket for its address
  // afterwards.
  plat::SharedPtr<io::UdpDgram> sock(new io::UdpDgram(io::IpInfo("127.0.0.1", 0)));
  sock->setBufferSizes();
  return plat::SharedPtr<hosted::UdpIceSender>(new hosted::UdpIceSender(sock));
}

// The bare baseline: an association from the server's checks' active pair.
struct Bare : hosted::IceHandler, io::IoConnected {
  // The IceDgram itself carries the association. MTU probing follows what the active pair supports
  // and is set before the connector starts.
  void iceSucceeded() override {
    connector.reset(new io::SctpConnector(plat::SharedPtr<io::DgramSwitch>(ice), 9899, 9899));
    connector->association()->setMtuProbing(ice->activePmtuDiscovery());
    connector->start(this);
  }
  void iceFailed(const plat::Exception&) override { failed = true; }
  void connected(io::IoConnector*, io::Io* io) override { end.attach(io); }
  void connectFailed(io::IoConnector*, const plat::Exception&) override { failed = true; }

  // Crosses addresses and secrets by hand, with no broker: each side gets the other's address, and
  // its own secret before the other's. The server side is given s then v, the viewer v then s.
  void start() {
    ice.reset(new hosted::IceDgram(nullptr, false, this));
    plat::SharedPtr<hosted::UdpIceSender> sender = loopbackSender();
    io::IpInfo local = sender->socket()->localAddress();
    io::IpInfo va = viewer.ice.addLocal(io::IpInfo("127.0.0.1", 0));
    plat::MBuf<unsigned char> s = secret(1), v = secret(100);
    ice->start({plat::SharedPtr<hosted::IceSender>(sender)},
               {plat::SharedPtr<hosted::IceRemote>(new hosted::IpIceRemote(va))},
               {s.length(), s.data()}, {v.length(), v.data()});
    viewer.ice.start({local}, v, s);
  }
  // Both ends are needed, because the connector and the listener report their Io separately.
  bool up() const { return end.io && viewer.end.io; }
  // The Ios go first and the ICE layer last, since the association runs over it. The null checks
  // let this run after a setup that got only part of the way.
  void stop() {
    if (end.io) end.io->shutdown(false, false);
    if (viewer.end.io) viewer.end.io->shutdown(false, false);
    connector.reset();
    if (ice) ice->shutdown();
  }

  plat::SharedPtr<hosted::IceDgram> ice;
  std::unique_ptr<io::SctpConnector> connector;
  Viewer viewer;
  End end;
  bool failed = false;
};

// The brokered connection with one loopback candidate.
class OneSender : public hosted::OfferManager {
 public:
  class Offer : public DirectOffer, public plat::Timer::Callback {
   public:
    Offer(OneSender* m, hosted::HostedIo* owner) : m_(m), owner_(owner), timer_(this) {
      // The zero timeout makes the address report come from the event loop and not from inside
      // createOffer, before the caller has the pointer to the offer.
      timer_.start(0);
    }
    bool handleTimeout(plat::Timer*) override {
      io::IpInfo a = m_->sender->socket()->localAddress();
      int len = 0;
      const unsigned char* bin = a.binaryAddress(&len);
      owner_->localAddressesReady({hosted::PeerAddress(
          hosted::OfferTransport(plat::MBuf<unsigned char>(bin, len), a.port(), "TRTC2-UDP"), {})});
      return false;
    }
    void connectTo(const std::vector<hosted::PeerAddress>& records,
                   std::vector<plat::SharedPtr<hosted::IceSender>>& senders,
                   std::vector<plat::SharedPtr<hosted::IceRemote>>& remotes) override {
      // The same socket whose address handleTimeout reported, so the checks leave from the address
      // the viewer is given.
      senders.push_back(plat::SharedPtr<hosted::IceSender>(m_->sender));
      for (const hosted::PeerAddress& r : records)
        if (auto remote = hosted::IpIceRemote::fromRecord(r)) remotes.push_back(remote);
    }

   private:
    OneSender* m_;
    hosted::HostedIo* owner_;
    plat::Timer timer_;
  };
  bool isAvailable() override { return true; }
  DirectOffer* createOffer(hosted::HostedIo* owner, uint32_t) override {
    return new Offer(this, owner);
  }
  // A request for a TURN offer gets the same loopback offer, so the path stays direct.
  DirectOffer* createTurnOffer(const TurnOfferRequest& r) override {
    return new Offer(this, r.owner);
  }
  io::IoConnector* makeRelayConnector(const char*, int) override { return nullptr; }
  plat::String errorText(bool, const plat::Exception&) override { return plat::String(); }
  plat::SharedPtr<hosted::UdpIceSender> sender = loopbackSender();
};

struct Brokered : hosted::HostedIoCallback, hosted::HostedOfferCallback {
  // A failed offer leaves this false, and run then skips once its wait has run out.
  void offerReady(hosted::HostedIo*, bool ok, int) override { offered = ok; }
  void appDataReply(hosted::HostedIo*, rdr::Bytes) override {}
  void requestRelay(hosted::HostedIo*) override {}
  void connectionFailed(hosted::HostedIo*, const hosted::HostedException&) override {
    failed = true;
  }
  // The connection itself is the Io here, so source and sink go through its streams, where Bare
  // attaches the Io its connector delivers.
  void connectionReady(hosted::HostedIo* c) override { end.attach(c); }
  void prepareOffer(hosted::HostedAppDataCallback*) override {}
  void offerConnected(hosted::HostedAppDataCallback*, io::Io*, rdr::Bytes) override {}
  void cancelOffer(hosted::HostedAppDataCallback*) override {}

  void start() {
    connection = new hosted::HostedIo({}, this, this, {}, {}, manager, "server", "bench", 1, 1);
    connection->startDirect();
  }
  // After the offer: the viewer's answer, and the viewer's checks.
  void answer() {
    // The port is known only after addLocal, and the record below needs it.
    io::IpInfo va = viewer.ice.addLocal(io::IpInfo("127.0.0.1", 0));
    int len = 0;
    const unsigned char* bin = va.binaryAddress(&len);
    auto* map = new hosted::BedMap;
    // value refers to the map from here on; the set calls below fill it through the plain pointer.
    hosted::BedPtr value(map);
    auto* seq = new hosted::BedSeq;
    auto* record = new hosted::BedMap;
    hosted::PeerAddress(
        hosted::OfferTransport(plat::MBuf<unsigned char>(bin, len), va.port(), "TRTC2-UDP"), {})
        .write(*record);
    seq->append(record);
    map->set("rns/peer-addresses", hosted::BedPtr(seq));
    plat::MBuf<unsigned char> v = secret(50);
    map->set("rns/shared-secret", hosted::BedPtr(new hosted::BedOpaque(v.data(), v.length())));
    connection->setPeerIdentity("viewer", nullptr);
    connection->acceptAnswer(value, {});
    // v must be the secret the answer carried, here the bytes 50 to 65.
    viewer.ice.start({manager_->sender->socket()->localAddress()}, v, connection->localSecret());
  }
  bool up() const { return end.io && viewer.end.io; }
  void stop() {
    if (connection) connection->shutdown(false, false);
    if (viewer.end.io) viewer.end.io->shutdown(false, false);
  }

  plat::SharedPtr<OneSender> manager_{new OneSender};
  // The same object under its base type, for the connection. It is initialised from manager_,
  // which must therefore be declared first.
  plat::SharedPtr<hosted::OfferManager> manager{manager_};
  hosted::HostedIo* connection = nullptr;
  Viewer viewer;
  End end;
  bool offered = false, failed = false;
};

// Gives up after 1000 rounds, or sooner when either end has failed; both cases return false.
template <typename Setup>
bool awaitUp(io::FdSelectManager& loop, Setup& s) {
  for (int i = 0; i < 1000 && !s.up() && !s.failed && !s.viewer.failed; i++) loop.processEvents(10);
  return s.up();
}

// One transfer of kTransfer bytes from `from` to `to`; the allocations made
// meanwhile are added to `allocs`.
void transfer(io::FdSelectManager& loop, End& from, End& to, int64_t& allocs) {
  int64_t a0 = allocations.load(std::memory_order_relaxed);
  // The sink's count and the source's target run on across transfers. After two transfers one way
  // the sink has 128 MiB, so the third waits for 192 MiB.
  int64_t want = to.sink.received + kTransfer;
  from.source.target += kTransfer;
  // Starts the sending; the loop's writable callbacks carry it on.
  from.source.fill(from.io);
  while (to.sink.received < want) loop.processEvents(50);
  // Only one association is being measured at a time, so the difference is charged to that side.
  allocs += allocations.load(std::memory_order_relaxed) - a0;
}

void run(benchmark::State& state, bool serverSends) {
  // Declared first so that it is destroyed last, after the two setups that use it.
  io::FdSelectManager loop;
  Bare bare;
  Brokered brokered;
  bare.start();
  brokered.start();
  for (int i = 0; i < 200 && !brokered.offered; i++) loop.processEvents(5);
  if (!brokered.offered) {
    state.SkipWithError("no offer");
    return;
  }
  brokered.answer();
  if (!awaitUp(loop, bare) || !awaitUp(loop, brokered)) {
    state.SkipWithError("no association");
    bare.stop();
    brokered.stop();
    return;
  }
  // Let path-MTU probing settle on both.
  for (int i = 0; i < 100; i++) loop.processEvents(5);
  int64_t bareAllocs = 0, hostedAllocs = 0;
  // The hosted transfer is the first action and the bare one the second; firstSeconds and
  // secondSeconds below depend on that order.
  AlternatingTimes times = runAlternating(
      state, [] {},
      [&] {
        if (serverSends)
          transfer(loop, brokered.end, brokered.viewer.end, hostedAllocs);
        else
          transfer(loop, brokered.viewer.end, brokered.end, hostedAllocs);
      },
      [&] {
        if (serverSends)
          transfer(loop, bare.end, bare.viewer.end, bareAllocs);
        else
          transfer(loop, bare.viewer.end, bare.end, bareAllocs);
      });
  // MiB moved over one association: 30 iterations give 1920.
  double mib = double(kTransfer) * double(state.iterations()) / double(1 << 20);
  double hostedRate = mib / times.firstSeconds();
  double bareRate = mib / times.secondSeconds();
  // From MiB to millions of bytes: 1000 MiB/s is shown as 1048.576.
  state.counters["hosted_MBps"] = hostedRate * (1 << 20) / 1e6;
  state.counters["bare_MBps"] = bareRate * (1 << 20) / 1e6;
  state.counters["ratio"] = hostedRate / bareRate;
  state.counters["hosted_allocs_per_MiB"] = double(hostedAllocs) / mib;
  state.counters["bare_allocs_per_MiB"] = double(bareAllocs) / mib;
  // Doubled because each iteration moves the data over both associations.
  state.SetBytesProcessed(int64_t(2 * kTransfer) * state.iterations());
  bare.stop();
  brokered.stop();
  // Gives the loop some rounds to handle what the shutdowns started before the objects go away.
  for (int i = 0; i < 50; i++) loop.processEvents(2);
}

void BM_HostedIoWriteLoopback(benchmark::State& state) {
  run(state, true);
}
// Real time, since the loop may sleep while it waits for the sockets, which CPU time would miss.
BENCHMARK(BM_HostedIoWriteLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_HostedIoReadLoopback(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_HostedIoReadLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
