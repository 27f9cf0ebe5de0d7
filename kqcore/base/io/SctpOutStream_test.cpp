#include "kqcore/base/io/SctpOutStream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kqcore/base/io/SctpLink_test.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace io {
namespace {

using namespace sctptest;

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

void write(SctpOutStream& out, const std::string& bytes) {
  out.writeBytes(bytes.data(), int(bytes.size()));
  out.flush();
}

// A stream on its own: every packet it sends is recorded; SACKs are made
// by the test.
struct SctpOutStreamTest : ::testing::Test {
  FakeTimers timers;
  FakeAssoc assoc;
  FixedModel* model = nullptr;
  int32_t window = 1 << 20;
  std::unique_ptr<SctpOutStream> out;

  void make(uint32_t peerRwnd = 1 << 20) {
    assoc.trace = SctpDebug(0);
    out = std::make_unique<SctpOutStream>(&assoc, [&](BbrCallback* cb) {
      auto m = std::make_unique<FixedModel>(cb, window, 1 << 30);
      model = m.get();
      return m;
    });
    out->start(peerRwnd, 1, fakeNow() - 500000);
  }
  void sack(uint32_t cum, uint32_t rwnd, std::vector<std::pair<uint16_t, uint16_t>> blocks = {}) {
    rdr::MemOutStream os;
    TsnRangeList list;
    for (auto [s, e] : blocks) list.push_back({cum + s, cum + e + 1u});
    writeSackChunk(os, cum, rwnd, list, int(list.size()));
    Bytes b(os.data(), os.data() + os.length());
    out->handleSack(viewOf(b));
  }
  // TSNs of the DATA chunks in the packets sent since `from`.
  std::vector<uint32_t> sentTsns(size_t from = 0) {
    std::vector<uint32_t> tsns;
    for (size_t i = from; i < assoc.link.sent.size(); i++)
      for (SctpChunkView c : chunksOf(assoc.link.sent[i])) {
        SctpData d;
        if (c.type() == kSctpData && readDataChunk(c, d)) tsns.push_back(d.tsn);
      }
    return tsns;
  }
  // A stream on an association of its own, as a transfer's receiver makes it.
  static std::unique_ptr<SctpOutStream> freshStream(FakeAssoc* other) {
    other->trace = SctpDebug(0);
    return std::make_unique<SctpOutStream>(
        other, [](BbrCallback* cb) { return std::make_unique<FixedModel>(cb, 0, 1 << 30); });
  }
  std::vector<uint32_t> chunkLengths() {
    std::vector<uint32_t> lengths;
    for (uint32_t t = out->cumTsnAck() + 1; out->chunkAt(t); t++)
      lengths.push_back(out->chunkAt(t)->data.length);
    return lengths;
  }
};

TEST_F(SctpOutStreamTest, CutsChunksToFitBehindAnUnsentOne) {
  struct Case {
    const char* name;
    bool firstSent;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {"behind unsent", false, {200, 1256, 744}},
      {"behind sent", true, {200, 1472, 528}},
  };
  for (const Case& c : cases) {
    window = c.firstSent ? 1 << 20 : 0;  // a zero window sends nothing
    make();
    write(*out, pattern(200));
    if (c.firstSent) {
      ASSERT_EQ(sentTsns().size(), 1u) << c.name;
      model->onDataReady(fakeNow());
    }
    model->setWindow(0);  // the second flush only queues
    write(*out, pattern(2000));
    EXPECT_EQ(chunkLengths(), c.lengths) << c.name;
    assoc.link.sent.clear();
  }
}

TEST_F(SctpOutStreamTest, ZeroWindowProbe) {
  make(0);
  write(*out, pattern(3000));
  // One packet goes out although the peer has no room.
  EXPECT_EQ(sentTsns(), (std::vector<uint32_t>{1}));
  EXPECT_LT(out->peerRwnd(), 0);
  // Expiries with a negative window do not count toward the time-out.
  for (int i = 0; i < 15; i++) {
    timers.advanceMs(out->rtoMs() + 1);
    EXPECT_EQ(assoc.errorCounter, 0);
  }
  EXPECT_EQ(assoc.timedOut, 0);
}

TEST_F(SctpOutStreamTest, TimesOutAfterTenCountedExpiries) {
  make();
  write(*out, pattern(100));
  int expiries = 0;
  while (assoc.timedOut == 0 && expiries < 20) {
    timers.advanceMs(out->rtoMs() + 1);
    expiries++;
  }
  EXPECT_EQ(assoc.timedOut, 1);
  EXPECT_EQ(expiries, 11);
  EXPECT_TRUE(out->inRtoRecovery());
  // A SACK ends RTO recovery and resets the count.
  sack(1, 1 << 20);
  EXPECT_EQ(assoc.errorCounter, 0);
  EXPECT_FALSE(out->inRtoRecovery());
}

TEST_F(SctpOutStreamTest, SacksAcknowledgeRevokeAndMark) {
  make();
  write(*out, pattern(1472 * 6));  // TSNs 1..6
  ASSERT_EQ(sentTsns().size(), 6u);
  // 2 missing below a gap block: with no unsent data one SACK marks it.
  sack(1, 1 << 20, {{2, 3}});  // acks 1, gap-acks 3 and 4
  EXPECT_EQ(out->cumTsnAck(), 1u);
  EXPECT_EQ(out->gapAckedBytes(), 2u * 1472);
  EXPECT_TRUE(out->inFastRecovery());
  EXPECT_EQ(out->chunkAt(2)->transmissions, 2u);  // fast retransmission
  EXPECT_EQ(model->fastRecoveries, 1);

  // A stale SACK changes nothing.
  sack(0, 1 << 20);
  EXPECT_EQ(out->cumTsnAck(), 1u);

  // Revoking the gap acknowledgement of 4 puts it back in flight.
  sack(2, 1 << 20, {{1, 1}});
  EXPECT_EQ(out->chunkAt(3)->state, uint32_t(SctpOutStream::kGapAcked));
  EXPECT_EQ(out->chunkAt(4)->state, uint32_t(SctpOutStream::kInFlight));

  // Everything acknowledged: the queue empties and T3 stops.
  sack(6, 1 << 20);
  EXPECT_TRUE(out->queueEmpty());
  EXPECT_FALSE(out->t3Armed());
  EXPECT_FALSE(out->inFastRecovery());
}

// A peer that acknowledges queued TSNs it was never sent is ignored, with
// or without gap blocks, and what was sent stays as it was.
TEST_F(SctpOutStreamTest, SackOfUnsentTsnsIsIgnored) {
  window = 1472 * 2;
  make();
  write(*out, pattern(1472 * 6));  // TSNs 1..6, 1 and 2 sent
  ASSERT_EQ(sentTsns(), (std::vector<uint32_t>{1, 2}));
  for (uint32_t cum : {3u, 4u, 5u}) {
    sack(cum, 1 << 20, {{2, 3}});
    sack(cum, 1 << 20);
    EXPECT_EQ(out->cumTsnAck(), 0u) << cum;
    EXPECT_EQ(out->queuedChunks(), 6u) << cum;
    EXPECT_EQ(out->bytesInFlight(), 1472 * 2) << cum;
  }
  sack(1, 1 << 20);
  EXPECT_EQ(out->cumTsnAck(), 1u);
}

TEST_F(SctpOutStreamTest, MissIndicationsNeedThreeSacksWhileDataWaits) {
  window = 1472 * 4;
  make();
  write(*out, pattern(1472 * 8));  // 4 sent, 4 wait for the window
  ASSERT_EQ(sentTsns().size(), 4u);
  // Each SACK newly acknowledges a TSN above 1, so each counts one miss.
  for (uint16_t i = 0; i < 2; i++) {
    sack(0, 1 << 20, {{2, uint16_t(2 + i)}});
    EXPECT_EQ(out->chunkAt(1)->state, uint32_t(SctpOutStream::kInFlight)) << i;
    EXPECT_EQ(out->chunkAt(1)->missIndications, i + 1u);
  }
  size_t before = assoc.link.sent.size();
  sack(0, 1 << 20, {{2, 4}});
  EXPECT_EQ(out->chunkAt(1)->transmissions, 2u);
  ASSERT_FALSE(sentTsns(before).empty());
  EXPECT_EQ(sentTsns(before).front(), 1u);
  EXPECT_TRUE(out->inFastRecovery());
}

TEST_F(SctpOutStreamTest, NeverFastRetransmitsAfterFourTransmissions) {
  make();
  write(*out, pattern(1472 * 3));
  // T3 resends chunk 1 three times: four transmissions.
  for (int i = 0; i < 3; i++) timers.advanceMs(out->rtoMs() + 1);
  ASSERT_EQ(out->chunkAt(1)->transmissions, 4u);
  sack(0, 1 << 20, {{2, 3}});
  EXPECT_EQ(out->chunkAt(1)->state, uint32_t(SctpOutStream::kInFlight));
  EXPECT_EQ(out->chunkAt(1)->transmissions, 4u);
}

TEST_F(SctpOutStreamTest, DroppedPacketIsSentLater) {
  make();
  assoc.link.dropNext = 1;
  write(*out, pattern(100));
  EXPECT_TRUE(assoc.link.sent.empty());
  EXPECT_EQ(out->dataPending(), 100);
  EXPECT_TRUE(assoc.errors.empty());
  timers.advanceMs(2);  // the model's next burst
  EXPECT_EQ(sentTsns(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(out->dataPending(), 0);

  // Any other send failure fails the association.
  assoc.link.failNext = true;
  EXPECT_THROW(write(*out, pattern(100)), plat::Exception);
  EXPECT_EQ(assoc.errors, std::vector<std::string>{"send failed"});
}

TEST_F(SctpOutStreamTest, PeerWindowFromSack) {
  struct Case {
    uint32_t aRwnd;
    int32_t expected;
  } cases[] = {
      {1472 + 700, 0},  // 700 left: below one MTU
      {1472 + 5000, 5000},
      {0xffffffff, int32_t(SctpOutStream::kMaxPeerRwnd) - 1472},
      {100, 100 - 1472},
  };
  for (const Case& c : cases) {
    make();
    write(*out, pattern(1472 * 2));
    sack(1, c.aRwnd);  // one chunk of 1472 left in flight
    EXPECT_EQ(out->peerRwnd(), c.expected) << c.aRwnd;
  }
}

TEST_F(SctpOutStreamTest, RetransmissionsGiveNoRoundTripSample) {
  make();
  write(*out, pattern(1472 * 3));
  double srtt = out->rto().srtt;
  timers.advanceMs(out->rtoMs() + 1);  // T3: all three resent, untimed
  timers.advanceMs(100);
  sack(3, 1 << 20);
  EXPECT_EQ(out->rto().srtt, srtt);

  // A chunk queued afterwards gives a sample again.
  write(*out, pattern(1000));
  timers.advanceMs(80);
  sack(4, 1 << 20);
  EXPECT_NE(out->rto().srtt, srtt);
}

// Fast retransmit takes the timed flag from every chunk already sent above
// the first one it marks; chunks below it and chunks queued later keep it,
// and a transferred stream carries the cleared flags.
TEST_F(SctpOutStreamTest, FastRetransmitLeavesLaterChunksUntimed) {
  make();
  write(*out, pattern(1472 * 6));  // TSNs 1..6
  timers.advanceMs(20);
  sack(1, 1 << 20, {{2, 2}});  // 1 acked, 3 gap-acked, 2 marked and resent
  ASSERT_EQ(out->chunkAt(2)->transmissions, 2u);
  for (uint32_t tsn = 2; tsn <= 6; tsn++) EXPECT_FALSE(out->isTimed(*out->chunkAt(tsn))) << tsn;

  rdr::MemOutStream form;
  out->writeState(form);
  FakeAssoc other;
  std::unique_ptr<SctpOutStream> copy = freshStream(&other);
  rdr::MemInStream is(form.data(), form.length());
  copy->readState(is);
  for (uint32_t tsn = 2; tsn <= 6; tsn++) EXPECT_FALSE(copy->chunkAt(tsn)->timed) << tsn;

  // 4..6 were sent once, but after 2 and before its retransmission.
  double srtt = out->rto().srtt;
  timers.advanceMs(20);
  sack(6, 1 << 20);
  EXPECT_EQ(out->rto().srtt, srtt);
  write(*out, pattern(1000));
  ASSERT_TRUE(out->isTimed(*out->chunkAt(7)));
  timers.advanceMs(30);
  sack(7, 1 << 20);
  EXPECT_NE(out->rto().srtt, srtt);
}

// The last packets lost and nothing more to send: two round trips of
// silence bring one probe (the highest chunk in flight), whose SACK shows
// the chunk before it missing, long before T3. T3 keeps its own schedule,
// and a probe that goes unanswered is not repeated.
TEST_F(SctpOutStreamTest, TailLossProbeFindsLostLastPackets) {
  struct Case {
    const char* name;
    bool probeAnswered;
  } cases[] = {{"probe answered", true}, {"probe lost", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make();
    write(*out, pattern(1472 * 3));
    timers.advanceMs(10);
    sack(1, 1 << 20);  // 2 and 3 are lost; T3 restarts here for 1000 ms
    int delay = out->probeDelayMs();
    ASSERT_GE(delay, 80);  // two round trips of about 50 ms
    ASSERT_LT(delay, 200);
    size_t before = assoc.link.sent.size();
    timers.advanceMs(delay - 1);
    EXPECT_EQ(assoc.link.sent.size(), before);
    timers.advanceMs(2);
    EXPECT_EQ(sentTsns(before), (std::vector<uint32_t>{3}));
    EXPECT_EQ(out->chunkAt(3)->transmissions, 2u);
    if (k.probeAnswered) {
      sack(1, 1 << 20, {{2, 2}});
      EXPECT_EQ(out->chunkAt(2)->transmissions, 2u);
      EXPECT_EQ(sentTsns(before), (std::vector<uint32_t>{3, 2}));
      EXPECT_TRUE(out->inFastRecovery());
      sack(3, 1 << 20);
      EXPECT_TRUE(out->queueEmpty());
      EXPECT_FALSE(out->probeArmed());
    } else {
      timers.advanceMs(999 - (delay + 1));  // just before T3
      EXPECT_EQ(sentTsns(before), (std::vector<uint32_t>{3}));
      EXPECT_EQ(model->timeouts, 0);
      timers.advanceMs(2);
      EXPECT_EQ(model->timeouts, 1);
    }
    EXPECT_EQ(assoc.errorCounter, k.probeAnswered ? 0 : 1);
    assoc.link.sent.clear();
    assoc.errorCounter = 0;
  }
}

// A fast retransmission lost again while the peer's window is closed: no
// later TSN can be sent to make a SACK "late enough" for it, so without the
// probe only T3 (1 s here) would resend it.
TEST_F(SctpOutStreamTest, TailLossProbeUncoversALostRetransmissionBehindAClosedWindow) {
  make();
  write(*out, pattern(1472 * 5));
  sack(0, 1 << 20, {{2, 3}});  // 2 and 3 gap-acked: 1 resent at once
  ASSERT_EQ(out->chunkAt(1)->transmissions, 2u);
  sack(0, 0, {{2, 3}});  // the peer's window closes; 1, 4 and 5 are lost
  size_t before = assoc.link.sent.size();
  write(*out, pattern(1472 * 2));  // waits for the window
  EXPECT_EQ(assoc.link.sent.size(), before);
  timers.advanceMs(out->probeDelayMs() + 1);
  // Not 5: the closed window takes only a chunk below what the peer holds.
  EXPECT_EQ(sentTsns(before), (std::vector<uint32_t>{1}));
  EXPECT_EQ(model->timeouts, 0);
  // 4 and 5, sent before the probe and still missing when it arrived, are
  // resent at once, with no TSN above them reported.
  sack(3, 1 << 20);
  EXPECT_EQ(out->chunkAt(4)->transmissions, 2u);
  EXPECT_EQ(out->chunkAt(5)->transmissions, 2u);
  EXPECT_EQ(sentTsns(before), (std::vector<uint32_t>{1, 4, 5, 6, 7}));
  EXPECT_EQ(model->timeouts, 0);
}

TEST_F(SctpOutStreamTest, RefusedWrites) {
  struct Case {
    SctpState state;
    const char* text;
    const char* type;
  } cases[] = {
      {SctpState::ShutdownPending, "Connection shutdown", "System-108"},
      {SctpState::ShutdownSent, "Connection shutdown", "System-108"},
      {SctpState::Closed, "Connection aborted by peer", "System-104"},
      {SctpState::ShutdownReceived, "Connection shutdown by peer", "System-32"},
  };
  for (const Case& c : cases) {
    make();
    assoc.assocState = c.state;
    out->writeU8(1);
    try {
      out->flush();
      ADD_FAILURE() << c.text;
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.text);
      EXPECT_STREQ(e.type(), c.type);
    }
  }
  assoc.assocState = SctpState::Established;

  // A SACK for TSNs never queued is ignored rather than trusted.
  make();
  write(*out, pattern(10));
  sack(50, 1 << 20);
  EXPECT_EQ(out->cumTsnAck(), 0u);
  EXPECT_FALSE(out->queueEmpty());

  // A chunk too large for the packet fails the association.
  window = 0;
  make();
  write(*out, pattern(1400));
  assoc.mtuValue = 600;
  model->setWindow(1 << 20);
  out->model().onDataReady(fakeNow());
  EXPECT_FALSE(assoc.errors.empty());
  if (!assoc.errors.empty()) {
    EXPECT_EQ(assoc.errors.back(), "Packet exceeds MTU");
  }
}

TEST_F(SctpOutStreamTest, ShutdownRetryDelay) {
  struct Case {
    double rto;
    uint32_t unsent;
    double btlBw;
    int32_t expected;
  } cases[] = {
      {200, 0, 1, 500}, {200, 10000000, 1, 2500}, {2000, 0, 1, 3000}, {200, 10000000, 0, 500},
      {0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    window = 0;
    make();
    out->rto().rto = c.rto;
    model->bw = c.btlBw;
    if (c.unsent) {
      std::string chunk = pattern(10000);
      for (uint32_t n = 0; n < c.unsent; n += 10000) {
        out->writeBytes(chunk.data(), 10000);
        out->flush();
      }
    }
    EXPECT_EQ(out->shutdownRetryDelay(), c.expected) << c.rto << " " << c.unsent;
  }
}

TEST_F(SctpOutStreamTest, DiscardUnsentAndShutdownTsn) {
  window = 1472 * 2;
  make();
  write(*out, pattern(1472 * 5));
  out->discardUnsent();
  EXPECT_EQ(out->queuedChunks(), 2u);
  EXPECT_EQ(out->nextTsn(), 3u);
  EXPECT_EQ(out->dataPending(), 0);
  out->handleShutdownTsn(1);
  EXPECT_EQ(out->queuedChunks(), 1u);
  out->handleShutdownTsn(0);   // stale
  out->handleShutdownTsn(50);  // never queued
  EXPECT_EQ(out->cumTsnAck(), 1u);
  out->handleShutdownTsn(2);
  EXPECT_TRUE(out->queueEmpty());
  EXPECT_FALSE(out->t3Armed());
}

TEST_F(SctpOutStreamTest, ByteFormRoundTrip) {
  window = 1472 * 3;
  make();
  write(*out, pattern(1472 * 6));
  sack(1, 1 << 20, {{2, 2}});
  out->writeBytes("unflushed", 9);
  rdr::MemOutStream form;
  out->writeState(form);

  FakeAssoc other;
  std::unique_ptr<SctpOutStream> copy = freshStream(&other);
  rdr::MemInStream is(form.data(), form.length());
  copy->readState(is);
  EXPECT_EQ(is.nUnread(), 0);
  rdr::MemOutStream again;
  copy->writeState(again);
  EXPECT_EQ(Bytes(form.data(), form.data() + form.length()),
            Bytes(again.data(), again.data() + again.length()));
  EXPECT_EQ(copy->length(), out->length());
  EXPECT_EQ(copy->cumTsnAck(), 1u);
  EXPECT_EQ(copy->chunkAt(3)->state, uint32_t(SctpOutStream::kGapAcked));

  std::unique_ptr<SctpOutStream> brokenStream = freshStream(&other);
  SctpOutStream& broken = *brokenStream;
  rdr::MemInStream shortForm(form.data(), form.length() - 100);
  EXPECT_THROW(broken.readState(shortForm), plat::Exception);
}

TEST_F(SctpOutStreamTest, CorruptFormsAreRefused) {
  make();
  write(*out, pattern(1472 * 3));  // three chunks in flight, no gap lists
  rdr::MemOutStream form;
  out->writeState(form);
  Bytes good(form.data(), form.data() + form.length());
  // Offsets: the TSNs and SSN (18), two empty lists (8), the window and
  // flags (6), the stand-in model (12), the RTO form (48), firstTsn,
  // sendTsn, an empty set and the chunk count; then each chunk.
  const size_t firstTsnAt = 92, sendTsnAt = 96, firstStateAt = 108 + 4 + 1472 + 8 + 57;
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"send point past the queue", sendTsnAt, 0x7f},
      {"send point before the queue", sendTsnAt + 3, 0x00},
      {"chunks out of order", firstTsnAt + 3, 0x09},
      {"unknown chunk state", firstStateAt + 3, 0x07},
      {"sent chunk marked unsent", firstStateAt + 3, 0x00},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.offset] = c.value;
    FakeAssoc other;
    other.trace = SctpDebug(0);
    SctpOutStream copy(
        &other, [](BbrCallback* cb) { return std::make_unique<FixedModel>(cb, 0, 1 << 30); });
    rdr::MemInStream is(bad.data(), int(bad.size()));
    EXPECT_THROW(copy.readState(is), plat::ProtocolError) << c.name;
  }
}

// Whole transfers over the link, each delivering every byte in order.
// Keeps the payload of sent packets by reference, as the association's send
// queue does, until copyQueuedPackets.
struct ReferencingAssoc : FakeAssoc {
  struct Span {
    const uint8_t* ref;
    Bytes bytes;
  };
  void sendPacket(int count, const rdr::Bytes* ranges, uint64_t stable) override {
    std::vector<Span>& packet = queued.emplace_back();
    for (int i = 0; i < count; i++) {
      const rdr::Bytes& r = ranges[i];
      if (i < 64 && (stable >> i & 1))
        packet.push_back({r.data, Bytes(size_t(r.length))});
      else
        packet.push_back({nullptr, Bytes(r.data, r.data + r.length)});
    }
  }
  void copyQueuedPackets() override {
    for (std::vector<Span>& packet : queued) {
      Bytes& b = sent.emplace_back();
      for (Span& p : packet)
        b.insert(b.end(), p.ref ? p.ref : p.bytes.data(),
                 (p.ref ? p.ref : p.bytes.data()) + p.bytes.size());
    }
    queued.clear();
  }
  std::vector<std::vector<Span>> queued;
  std::vector<Bytes> sent;
};

// Acknowledged payload is written over only after the packets that may
// still refer to it have their copy: here every round is acknowledged
// while its packets wait, and later rounds reuse the freed buffer space.
TEST(SctpOutStreamBufferTest, AckedPayloadOutlivesQueuedPackets) {
  FakeTimers timers;
  ReferencingAssoc assoc;
  assoc.trace = SctpDebug(0);
  SctpOutStream out(
      &assoc, [](BbrCallback* cb) { return std::make_unique<FixedModel>(cb, 1 << 30, 1 << 30); });
  out.start(1 << 23, 1, fakeNow() - 500000);
  const std::string data = pattern(size_t(3) << 20);
  const size_t round = 100000;
  for (size_t off = 0; off < data.size(); off += round) {
    write(out, data.substr(off, round));
    timers.advanceMs(1);
    rdr::MemOutStream os;
    writeSackChunk(os, out.sendTsn() - 1, 1 << 23, {}, 0);
    Bytes b(os.data(), os.data() + os.length());
    out.handleSack(viewOf(b));
  }
  EXPECT_TRUE(out.queueEmpty());
  assoc.copyQueuedPackets();
  std::string got;
  for (const Bytes& packet : assoc.sent)
    for (SctpChunkView c : chunksOf(packet)) {
      SctpData d;
      if (c.type() == kSctpData && readDataChunk(c, d))
        got.append(reinterpret_cast<const char*>(d.payload), size_t(d.length));
    }
  EXPECT_TRUE(got == data)
      << "payload differs from byte "
      << std::mismatch(got.begin(), got.end(), data.begin(), data.end()).first - got.begin();
}

TEST(SctpStreamsOverLinkTest, DeliverEverythingInOrder) {
  struct Case {
    const char* name;
    LinkConfig link;
    size_t bytes;
    // 0: none, 1: some, 2: either (reordering may look like loss).
    int retransmissions;
  } cases[] = {
      {"clean", {}, 200000, 0},
      {"slow and far", {20000, 40, 1500, {}, {}, {}, {}}, 100000, 0},
      {"lossy", {1000000, 5, 1500, {3, 10, 11, 12, 40, 41}, {}, {}, {}}, 200000, 1},
      {"duplicated", {1000000, 5, 1500, {}, {2, 5, 9}, {}, {}}, 100000, 0},
      {"reordered", {1000000, 5, 1500, {}, {}, {1, 4, 20}, {}}, 100000, 2},
      {"lost acks", {1000000, 5, 1500, {}, {}, {}, {0, 1, 2, 5}}, 100000, 0},
      {"small mtu", {1000000, 5, 576, {7}, {}, {}, {}}, 50000, 1},
      {"lost tail", {1000000, 5, 1500, {68}, {}, {}, {}}, 100000, 1},
  };
  for (const Case& c : cases) {
    FakeTimers timers;
    SctpLink link(timers, c.link);
    std::string data = pattern(c.bytes);
    for (size_t off = 0; off < data.size(); off += 4096) {
      size_t n = std::min<size_t>(4096, data.size() - off);
      link.out->writeBytes(data.data() + off, int(n));
      link.out->flush();
      link.stepMs();
    }
    link.runUntil(data.size(), 60000);
    EXPECT_EQ(link.received.size(), data.size()) << c.name;
    EXPECT_TRUE(link.received == data) << c.name;
    EXPECT_EQ(link.oversize, 0) << c.name;
    EXPECT_TRUE(link.out->queueEmpty()) << c.name;
    EXPECT_FALSE(link.out->t3Armed()) << c.name;
    if (c.retransmissions < 2) {
      EXPECT_EQ(link.out->chunksRetransmitted() > 0, c.retransmissions == 1) << c.name;
    }
    EXPECT_TRUE(link.a.errors.empty()) << c.name;
  }
}

}  // namespace
}  // namespace io
