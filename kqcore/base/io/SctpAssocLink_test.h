// Two SCTP endpoints joined by a simulated path under the fake clock: each
// end is a datagram transport with a port switch on it; the path has a rate,
// a delay, an MTU, and loss, duplication and reordering drawn from a seeded
// generator, and can be cut. Side A normally carries an SctpListener, side
// B an SctpConnector; Pump handlers move a byte pattern through the
// associations and check it.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpConnector.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/io/SctpListener.h"
#include "kqcore/base/io/SctpTestUtil_test.h"
#include "kqcore/base/rdr/Exceptions.h"

namespace sctpassoc {

using sctptest::Bytes;
using sctptest::fakeNow;

struct PathConfig {
  int bytesPerMs = 10000;  // 10 MB/s
  int delayMs = 10;
  int mtu = 1500;       // larger datagrams vanish on the path
  int localMtu = 1500;  // larger datagrams are refused at send (DgramFragException)
  double loss = 0, duplicate = 0, reorder = 0;
  unsigned seed = 1;
};

class Path;

class EndDgram : public io::Dgram {
 public:
  EndDgram(Path* path, bool sideA) : path_(path), sideA_(sideA) {}
  void send(int count, const rdr::Bytes* ranges) override;
  std::optional<rdr::Bytes> receive() override {
    if (!pending_) return std::nullopt;
    current_ = std::move(*pending_);
    pending_.reset();
    return rdr::Bytes{int(current_.size()), current_.data()};
  }
  void setHandler(io::DgramHandler* h) override { handler = h; }
  const char* displayName() override { return sideA_ ? "side A" : "side B"; }
  const char* myEndpoint() override { return displayName(); }
  const char* peerEndpoint() override { return sideA_ ? "side B" : "side A"; }
  int mtu() override;
  int maxRecvSize() override { return maxRecv; }
  void raiseMaxRecvSize(int size) override { maxRecv = std::max(maxRecv, size); }
  void* attachment() override { return attached_; }
  void setAttachment(void* a) override { attached_ = a; }

  void deliver(Bytes packet) {
    pending_ = std::move(packet);
    if (handler) handler->dgramReadable(this);
    pending_.reset();
  }

  // The path is gone; associations that outlive it send nothing.
  void detach() { path_ = nullptr; }

  io::DgramHandler* handler = nullptr;
  int maxRecv = 0;
  std::vector<Bytes> sent;  // every datagram this end sent
  bool failSends = false;
  // The send attempts (counted from 0) that a full local queue refuses.
  std::set<int> refuseAttempts;
  int attempts = 0;

 private:
  Path* path_;
  bool sideA_;
  std::optional<Bytes> pending_;
  Bytes current_;
  void* attached_ = nullptr;
};

class Path {
 public:
  explicit Path(PathConfig c) : cfg(c), rng(c.seed) {
    a = plat::SharedPtr<EndDgram>(new EndDgram(this, true));
    b = plat::SharedPtr<EndDgram>(new EndDgram(this, false));
    swA = plat::SharedPtr<io::PortDgramSwitch>(
        new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(a), nullptr));
    swB = plat::SharedPtr<io::PortDgramSwitch>(
        new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(b), nullptr));
  }

  ~Path() {
    a->detach();
    b->detach();
  }

  void carry(bool fromA, Bytes packet) {
    if (cut || int(packet.size()) > cfg.mtu) return;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < cfg.loss) return;
    plat::Time& busy = fromA ? busyA_ : busyB_;
    plat::Time start = std::max(fakeNow(), busy);
    busy = start + plat::Time(packet.size()) * 10000 / cfg.bytesPerMs;
    plat::Time due = busy + plat::Time(cfg.delayMs) * 10000;
    if (u(rng) < cfg.reorder) due += 20000;  // 2 ms late: behind its followers
    if (u(rng) < cfg.duplicate) flights_.push_back({due + 5000, fromA, packet});
    flights_.push_back({due, fromA, std::move(packet)});
  }

  // Advances the clock by `ms` in steps of 0.1 ms, delivering and firing.
  void run(int ms) {
    for (int i = 0; i < ms * 10; i++) step();
  }
  template <class Pred>
  bool runUntil(Pred done, int limitMs) {
    for (int i = 0; i < limitMs * 10; i++) {
      if (done()) return true;
      step();
    }
    return done();
  }

  void step() {
    timers.runDue();
    for (;;) {
      auto it = std::min_element(flights_.begin(), flights_.end(),
                                 [](const Flight& x, const Flight& y) { return x.due < y.due; });
      if (it == flights_.end() || it->due > fakeNow()) break;
      Flight f = std::move(*it);
      flights_.erase(it);
      (f.fromA ? b : a)->deliver(std::move(f.packet));
    }
    timers.runDue();
    fakeNow() += 1000;
  }

  sctptest::FakeTimers timers;
  PathConfig cfg;
  std::mt19937 rng;
  bool cut = false;
  plat::SharedPtr<EndDgram> a, b;
  plat::SharedPtr<io::PortDgramSwitch> swA, swB;

 private:
  struct Flight {
    plat::Time due;
    bool fromA;
    Bytes packet;
  };
  std::deque<Flight> flights_;
  plat::Time busyA_ = 0, busyB_ = 0;
};

inline void EndDgram::send(int count, const rdr::Bytes* r) {
  Bytes d;
  for (int i = 0; i < count; i++) d.insert(d.end(), r[i].data, r[i].data + r[i].length);
  if (refuseAttempts.count(attempts++)) throw io::DgramDropException();
  if (failSends || !path_) throw plat::Exception("link down");
  if (int(d.size()) > path_->cfg.localMtu) throw io::DgramFragException();
  sent.push_back(d);
  path_->carry(sideA_, std::move(d));
}

inline int EndDgram::mtu() {
  return path_ ? path_->cfg.localMtu : 0;
}

inline uint8_t patternByte(uint64_t i, unsigned salt) {
  uint64_t x = (i + salt) * 0x9E3779B97F4A7C15ull;
  return uint8_t(x >> 56);
}

// Writes `toSend` pattern bytes and checks every byte read against the
// peer's pattern; records the end of stream and the closing error.
class Pump : public io::IoHandler {
 public:
  Pump(uint64_t toSend, unsigned salt, unsigned peerSalt)
      : toSend(toSend), salt(salt), peerSalt(peerSalt) {}

  void attach(io::Io* io) {
    this->io = io;
    io->setHandler(this, true);
  }

  void ioReadable(io::Io* i) override {
    try {
      for (;;) {
        int n = 65536;
        const uint8_t* p = i->in->tryReadItems(1, &n, false);
        if (!p) break;
        for (int k = 0; k < n; k++, received++)
          if (p[k] != patternByte(received, peerSalt)) corrupt++;
        // Consumed: no rewind to here, and the window reopens.
        i->in->setCheckpoint();
      }
    } catch (rdr::EndOfStream&) {
      ended = true;
    } catch (plat::Exception& e) {
      error = e.str();
      throw;
    }
  }
  void ioWritable(io::Io* i) override {
    writableCalls++;
    uint8_t buf[16384];
    while (sent < toSend) {
      int room = i->out->spaceAvailable();
      if (room <= 0) break;
      int n = int(std::min<uint64_t>({uint64_t(room), sizeof buf, toSend - sent}));
      for (int k = 0; k < n; k++) buf[k] = patternByte(sent + uint64_t(k), salt);
      i->out->writeBytes(buf, n);
      i->out->flush();
      sent += uint64_t(n);
    }
  }
  void ioShutdown(io::Io*) override {
    shutdownCalls++;
    io = nullptr;
  }

  io::Io* io = nullptr;
  uint64_t toSend, sent = 0, received = 0, corrupt = 0;
  unsigned salt, peerSalt;
  bool ended = false;
  int writableCalls = 0, shutdownCalls = 0;
  std::string error;
};

struct Accepted : io::IoAcceptor {
  void ioAccept(io::Io* io) override { ios.push_back(static_cast<io::SctpIo*>(io)); }
  std::vector<io::SctpIo*> ios;
};

struct ConnectResult : io::IoConnected {
  void connected(io::IoConnector*, io::Io* i) override { io = static_cast<io::SctpIo*>(i); }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override {
    failed = true;
    error = e.str();
    if (auto* se = dynamic_cast<const plat::SystemException*>(&e)) err = se->getErrno();
  }
  void connectProgress(io::IoConnector*) override { progress++; }
  io::SctpIo* io = nullptr;
  bool failed = false;
  std::string error;
  int err = 0;
  int progress = 0;
};

// A listener on side A (port 9899) and a connector on side B (port 5000).
struct Pair {
  explicit Pair(PathConfig cfg = {}) : path(cfg) {
    if (depth()++ == 0) io::SctpIo::setClock(&sctptest::readFakeNow);
    listener = std::make_unique<io::SctpListener>(plat::SharedPtr<io::DgramSwitch>(path.swA), 0,
                                                  &accepted);
    connector =
        std::make_unique<io::SctpConnector>(plat::SharedPtr<io::DgramSwitch>(path.swB), 5000, 9899);
  }
  ~Pair() {
    settle();
    listener.reset();
    if (--depth() == 0) io::SctpIo::setClock(nullptr);
  }
  // Drops the connector and lets closing associations finish; ends shut
  // down towards a silent peer wait for their guard (3 s).
  void settle() {
    connector.reset();
    path.runUntil([] { return io::SctpIo::liveCount() == 0; }, 10000);
  }
  bool connect(int limitMs = 5000) {
    connector->start(&result);
    return path.runUntil([&] { return result.io && !accepted.ios.empty(); }, limitMs);
  }
  // Both ends gone (each has deleted itself).
  bool allGone(int limitMs) {
    return path.runUntil([] { return io::SctpIo::liveCount() == 0; }, limitMs);
  }

  static int& depth() {
    static int d = 0;
    return d;
  }

  Path path;
  Accepted accepted;
  ConnectResult result;
  std::unique_ptr<io::SctpListener> listener;
  std::unique_ptr<io::SctpConnector> connector;
};

// Hands a new association to its pump and starts the sending.
inline void pumpThrough(Pump* pump, io::Io* io) {
  pump->attach(io);
  pump->ioWritable(io);
}

// The listening and the connecting end, each pumping through what it gets.
struct PumpAccept : io::IoAcceptor {
  void ioAccept(io::Io* io) override { pumpThrough(pump, io); }
  Pump* pump;
};
struct PumpConnected : io::IoConnected {
  void connected(io::IoConnector*, io::Io* io) override { pumpThrough(pump, io); }
  void connectFailed(io::IoConnector*, const plat::Exception& e) override { error = e.str(); }
  Pump* pump;
  std::string error;
};

}  // namespace sctpassoc
