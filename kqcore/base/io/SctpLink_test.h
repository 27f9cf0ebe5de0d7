// A deterministic in-process link between an SCTP send stream and a
// receive stream under the fake clock: serialisation at a fixed rate, a
// fixed delay, and loss, duplication and reordering chosen by packet number,
// each direction with its own MTU check. A stand-in congestion model with a
// fixed window and rate drives the sender unless the test brings a model.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "kqcore/base/io/CongestionModel.h"
#include "kqcore/base/io/SctpInStream.h"
#include "kqcore/base/io/SctpOutStream.h"
#include "kqcore/base/io/SctpTestUtil_test.h"
#include "kqcore/base/io/TransferForm.h"
#include "kqcore/base/rdr/InStream.h"

namespace sctptest {

// Fixed window; sends at most `bytesPerMs` per millisecond.
class FixedModel : public io::CongestionModel, public plat::Timer::Callback {
 public:
  FixedModel(io::BbrCallback* cb, int32_t window, int32_t bytesPerMs)
      : cb_(cb), window_(window), bytesPerMs_(bytesPerMs) {}
  void init(int64_t initialRtt, int64_t maxRate) override {
    initRtt = initialRtt;
    this->maxRate = maxRate;
  }
  void onPacketSent(io::BbrPacketState& record, plat::Time now, int32_t size) override {
    record.delivered = delivered_;
    record.sentTime = now;
    record.sentBytes = sentBytes_;
    sentBytes_ += size;
  }
  void onAck(const io::BbrAck& ack) override {
    delivered_ += ack.ackedBytes;
    acks++;
    lossBytes += ack.lossBytes;
  }
  void onDataReady(plat::Time now) override { trySend(now); }
  void sendIfOverdue(plat::Time now) override { trySend(now); }
  void trySend(plat::Time now) override {
    if (!timer_.isArmed()) burst(now);
  }
  void enterFastRecovery(int32_t) override { fastRecoveries++; }
  void onFastRecoveryRound() override {}
  void exitRecovery() override { exits++; }
  void onRetransmitTimeout(int32_t) override { timeouts++; }
  int32_t recoveryRoundPackets() override { return std::max(cb_->packetsInFlight(), 1); }
  int32_t cwnd() const override { return window_; }
  void setWindow(int32_t window) { window_ = window; }
  double btlBw() const override { return bw; }
  void writeState(rdr::OutStream& os, plat::Time) const override {
    os.writeU32(uint32_t(window_));
    io::writeS64(os, delivered_);
  }
  void readState(rdr::InStream& is, plat::Time) override {
    window_ = int32_t(is.readU32());
    delivered_ = io::readS64(is);
  }
  bool handleTimeout(plat::Timer*) override {
    burst(fakeNow());
    return false;
  }

  int64_t initRtt = 0, maxRate = 0;
  int acks = 0, fastRecoveries = 0, exits = 0, timeouts = 0;
  int64_t lossBytes = 0;
  double bw = 0;

 private:
  void burst(plat::Time now) {
    if (cb_->dataPending() + cb_->retransmitPending() == 0) return;
    if (cb_->sendPackets(now, bytesPerMs_) > 0) timer_.start(1);
  }
  io::BbrCallback* cb_;
  int32_t window_, bytesPerMs_;
  int64_t delivered_ = 0, sentBytes_ = 0;
  plat::Timer timer_{this};
};

struct LinkConfig {
  int bytesPerMs = 1000000;
  int delayMs = 5;
  int mtu = 1500;
  // Packet numbers (per direction, from 0) that are lost, sent twice, or
  // held back behind the next packet.
  std::set<int> lose, duplicate, reorder;
  std::set<int> loseAcks;
};

// Sender (out) on side A, receiver (in) on side B.
struct SctpLink {
  FakeTimers& timers;
  LinkConfig cfg;
  FakeAssoc a, b;
  FixedModel* model = nullptr;
  std::unique_ptr<io::SctpOutStream> out;
  std::unique_ptr<io::SctpInStream> in;
  struct Flight {
    plat::Time due;
    Bytes packet;
    bool toB;
  };
  std::vector<Flight> flights;
  size_t takenA = 0, takenB = 0;
  int numberA = 0, numberB = 0;
  plat::Time busyUntilA = 0;
  std::optional<Flight> heldA;
  std::string received;
  int oversize = 0;

  SctpLink(FakeTimers& t, LinkConfig c, int32_t window = 1 << 20, int32_t rate = 200000)
      : SctpLink(t, std::move(c), [&](io::BbrCallback* cb) {
          auto m = std::make_unique<FixedModel>(cb, window, rate);
          model = m.get();
          return m;
        }) {}

  // The sender driven by the model `makeModel` builds.
  SctpLink(FakeTimers& t, LinkConfig c, const io::SctpOutStream::ModelFactory& makeModel)
      : timers(t), cfg(std::move(c)) {
    a.mtuValue = b.mtuValue = cfg.mtu;
    a.trace = io::SctpDebug(0);
    b.trace = io::SctpDebug(0);
    out = std::make_unique<io::SctpOutStream>(&a, makeModel);
    in = std::make_unique<io::SctpInStream>(&b);
    b.in = in.get();
    a.in = nullptr;
    in->setNextTsn(1000);
    out->start(io::SctpInStream::kInitialWindow, 1000, fakeNow() - 2 * 10000 * cfg.delayMs);
  }

  // Takes what both sides sent into the link.
  void collect() {
    plat::Time now = fakeNow();
    for (; takenA < a.link.sent.size(); takenA++) {
      int n = numberA++;
      const Bytes& p = a.link.sent[takenA];
      if (int(p.size()) > cfg.mtu) oversize++;
      plat::Time start = std::max(now, busyUntilA);
      busyUntilA = start + plat::Time(p.size()) * 10000 / cfg.bytesPerMs;
      Flight f{busyUntilA + plat::Time(cfg.delayMs) * 10000, p, true};
      if (cfg.lose.count(n)) continue;
      if (cfg.duplicate.count(n)) flights.push_back(f);
      if (cfg.reorder.count(n)) {
        heldA = f;
        continue;
      }
      flights.push_back(f);
      if (heldA) {
        heldA->due = f.due;
        flights.push_back(*heldA);
        heldA.reset();
      }
    }
    for (; takenB < b.link.sent.size(); takenB++) {
      int n = numberB++;
      if (cfg.loseAcks.count(n)) continue;
      flights.push_back({now + plat::Time(cfg.delayMs) * 10000, b.link.sent[takenB], false});
    }
  }

  void deliver(const Flight& f) {
    io::SctpPacketReader r;
    if (!r.parse(int(f.packet.size()), f.packet.data())) return;
    int data = 0;
    bool accepted = false, immediate = false;
    for (io::SctpChunkView c : r.chunks) {
      if (f.toB && c.type() == io::kSctpData) {
        data++;
        bool imm = false;
        accepted |= in->handleData(c, imm);
        immediate |= imm;
      } else if (!f.toB && c.type() == io::kSctpSack) {
        out->handleSack(c);
      }
    }
    if (f.toB) in->scheduleSack(data, accepted, immediate);
  }

  // One millisecond of the link in steps of 0.1 ms.
  void stepMs() {
    for (int i = 0; i < 10; i++) {
      collect();
      plat::Time now = fakeNow();
      std::vector<Flight> due;
      for (auto it = flights.begin(); it != flights.end();) {
        if (it->due <= now) {
          due.push_back(*it);
          it = flights.erase(it);
        } else {
          ++it;
        }
      }
      std::stable_sort(due.begin(), due.end(),
                       [](const Flight& x, const Flight& y) { return x.due < y.due; });
      for (const Flight& f : due) deliver(f);
      timers.runDue();
      while (in->unread() > 0) received += char(in->readU8());
      in->setCheckpoint();
      fakeNow() += 1000;
    }
  }

  // Runs until `bytes` arrived or `limitMs` passed.
  void runUntil(size_t bytes, int limitMs) {
    for (int ms = 0; ms < limitMs && received.size() < bytes; ms++) stepMs();
    for (int ms = 0; ms < 200; ms++) stepMs();  // let the last SACKs arrive
  }
};

}  // namespace sctptest
