#include "kqcore/base/io/SctpInStream.h"

#include <gtest/gtest.h>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/SctpTestUtil_test.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace io {
namespace {

using namespace sctptest;

struct SctpInStreamTest : ::testing::Test {
  FakeTimers timers;
  FakeAssoc assoc;
  SctpInStream in{&assoc};
  SctpInStreamTest() {
    assoc.in = &in;
    in.setNextTsn(100);
  }

  // One packet of DATA chunks, as the association hands it over.
  void packet(const std::vector<Bytes>& chunks) {
    bool accepted = false, immediate = false;
    for (const Bytes& c : chunks) {
      bool now = false;
      if (in.handleData(viewOf(c), now)) accepted = true;
      immediate |= now;
    }
    in.scheduleSack(int(chunks.size()), accepted, immediate);
  }
  std::string readAll() {
    std::string out;
    while (in.unread() > 0) out += char(in.readU8());
    in.setCheckpoint();
    return out;
  }
  // The last SACK sent: cumulative ack, a_rwnd, gap blocks.
  struct Sack {
    uint32_t cum = 0, rwnd = 0;
    TsnRangeList gaps;
  };
  std::optional<Sack> lastSack() {
    for (auto it = assoc.link.sent.rbegin(); it != assoc.link.sent.rend(); ++it)
      for (SctpChunkView c : chunksOf(*it))
        if (c.type() == kSctpSack) {
          Sack s;
          EXPECT_TRUE(readSackChunk(c, s.cum, s.rwnd, s.gaps));
          return s;
        }
    return std::nullopt;
  }
};

TEST_F(SctpInStreamTest, ReassemblesOutOfOrderChunksAndChargesTheirSlots) {
  std::string forty(40, 'c');
  packet({dataChunk(102, 2, forty)});
  EXPECT_EQ(in.allowance(), SctpInStream::kInitialWindow - 1460);
  EXPECT_EQ(in.rwnd(), SctpInStream::kInitialWindow - 40);
  packet({dataChunk(105, 5, "f")});  // two placeholders (103, 104)
  EXPECT_EQ(in.allowance(), SctpInStream::kInitialWindow - 1460 - 2 * 1500 - 1499);
  EXPECT_EQ(in.queuedSlots(), 4u);
  EXPECT_EQ(readAll(), "");

  // 104 fills its placeholder; 100 and 101 come in order and drain 102; 103
  // is missing, so 104 and 105 wait behind its placeholder.
  packet({dataChunk(104, 4, "e"), dataChunk(100, 0, "a"), dataChunk(101, 1, "b")});
  EXPECT_EQ(readAll(), "ab" + forty);
  EXPECT_EQ(in.nextTsn(), 103u);
  packet({dataChunk(103, 3, "d")});
  EXPECT_EQ(readAll(), "def");
  EXPECT_EQ(in.queuedSlots(), 0u);
  EXPECT_EQ(in.allowance(), SctpInStream::kInitialWindow);
  EXPECT_EQ(in.rwnd(), SctpInStream::kInitialWindow);
  EXPECT_EQ(in.received().count(), 0u);
  EXPECT_GT(assoc.readable, 0);
}

TEST_F(SctpInStreamTest, FragmentsAndIgnoredChunks) {
  const int B = kSctpFlagB, E = kSctpFlagE;
  struct Case {
    const char* name;
    uint32_t tsn;
    uint16_t ssn;
    int flags;
    uint16_t sid;
    bool advances;
  } cases[] = {
      {"first fragment", 100, 0, B, 0, true},
      {"begin bit again", 101, 0, B, 0, false},
      {"wrong ssn in middle", 101, 1, 0, 0, false},
      {"middle", 101, 0, 0, 0, true},
      {"last", 102, 0, E, 0, true},
      {"old ssn", 103, 0, B | E, 0, false},
      {"other stream", 103, 1, B | E, 3, false},
      {"unordered", 103, 1, B | E | kSctpFlagU, 0, false},
      {"next message", 103, 1, B | E, 0, true},
  };
  std::string expected;
  for (const Case& c : cases) {
    uint32_t before = in.nextTsn();
    bool imm = false;
    EXPECT_TRUE(in.handleData(viewOf(dataChunk(c.tsn, c.ssn, c.name, c.flags, c.sid)), imm))
        << c.name;
    EXPECT_EQ(in.nextTsn(), before + (c.advances ? 1 : 0)) << c.name;
    if (c.advances) expected += c.name;
  }
  EXPECT_EQ(readAll(), expected);
}

TEST_F(SctpInStreamTest, InvalidChunksAreRefused) {
  Bytes empty = dataChunk(100, 0, "x");
  empty[3] = 16;  // no payload
  Bytes big(16 + 1501, 0);
  big[0] = 0, big[1] = 3, big[2] = uint8_t(big.size() >> 8), big[3] = uint8_t(big.size());
  big[7] = 100;
  for (const Bytes& c : {empty, big}) {
    bool imm = false;
    EXPECT_FALSE(in.handleData(viewOf(c), imm));
  }
  EXPECT_EQ(in.nextTsn(), 100u);
  EXPECT_EQ(in.rwnd(), SctpInStream::kInitialWindow);
}

TEST_F(SctpInStreamTest, SackTiming) {
  iotest::ScopedLog log("SctpDebug:iotest:100");
  // The very first packet is acknowledged at once.
  packet({dataChunk(100, 0, "a")});
  EXPECT_TRUE(in.sackArmed());
  EXPECT_EQ(in.sackDelay(), 0);
  timers.runDue();
  ASSERT_EQ(assoc.link.sent.size(), 1u);
  EXPECT_EQ(lastSack()->cum, 100u);

  // After a quiet period the first packet waits 40 ms, the second makes
  // the SACK immediate and the third (three pending) sends it at once.
  packet({dataChunk(101, 1, "b")});
  EXPECT_EQ(in.sackDelay(), 40);
  packet({dataChunk(102, 2, "c")});
  EXPECT_EQ(in.sackDelay(), 0);
  EXPECT_EQ(assoc.link.sent.size(), 1u);
  packet({dataChunk(103, 3, "d")});
  EXPECT_EQ(iotest::CaptureDest::instance().count("SctpDebug", "handling now"), 1);
  ASSERT_EQ(assoc.link.sent.size(), 2u);
  EXPECT_EQ(lastSack()->cum, 103u);
  timers.runDue();  // the armed timer finds nothing pending
  EXPECT_EQ(assoc.link.sent.size(), 2u);
  EXPECT_EQ(iotest::CaptureDest::instance().count("SctpDebug", "Already SACKed end of burst"), 1);

  // A gap asks for an immediate SACK; a packet behind it in the same pass
  // is coalesced into it.
  packet({dataChunk(105, 5, "f")});
  packet({dataChunk(106, 6, "g")});
  EXPECT_EQ(iotest::CaptureDest::instance().count("SctpDebug", "coalescing"), 1);
  EXPECT_EQ(assoc.link.sent.size(), 2u);
  timers.runDue();
  ASSERT_EQ(assoc.link.sent.size(), 3u);
  EXPECT_EQ(lastSack()->gaps.size(), 1u);

  // The gap filled, the queue is empty again: back to a delayed SACK.
  packet({dataChunk(104, 4, "e")});
  EXPECT_EQ(in.sackDelay(), 40);
  timers.advanceMs(39);
  EXPECT_EQ(assoc.link.sent.size(), 3u);
  timers.advanceMs(1);
  ASSERT_EQ(assoc.link.sent.size(), 4u);
  EXPECT_EQ(lastSack()->cum, 106u);
}

TEST_F(SctpInStreamTest, ImmediateSackReasons) {
  struct Case {
    const char* name;
    std::vector<Bytes> setup;
    std::vector<Bytes> chunks;
    const char* reason;
  } cases[] = {
      {"repeat of a queued TSN",
       {{dataChunk(102, 2, "c")}},
       {dataChunk(102, 2, "c")},
       "gap in queue"},
      {"in order but over the window",
       {},
       {dataChunk(100, 0, std::string(1400, 'x'))},
       "all DATA chunks in packet already received"},
      {"I flag",
       {},
       {dataChunk(100, 0, "i", kSctpFlagB | kSctpFlagE | kSctpFlagI)},
       "SACK-IMMEDIATELY requested"},
  };
  for (Case& c : cases) {
    FakeAssoc a;
    SctpInStream s(&a);
    s.setNextTsn(100);
    if (std::string(c.name) == "in order but over the window") {
      // Fill the window to below the chunk's size.
      for (uint32_t t = 0; s.rwnd() >= 1400; t++) {
        bool imm;
        ASSERT_TRUE(
            s.handleData(viewOf(dataChunk(100 + t, uint16_t(t), std::string(1400, 'f'))), imm));
      }
      s.cancelSack();
      c.chunks = {dataChunk(s.nextTsn(), uint16_t(s.nextTsn() - 100), std::string(1400, 'x'))};
    }
    iotest::ScopedLog log("SctpDebug:iotest:100");
    for (const Bytes& b : c.setup) {
      bool imm;
      s.handleData(viewOf(b), imm);
    }
    s.cancelSack();
    bool accepted = false, immediate = false;
    for (const Bytes& b : c.chunks) {
      bool imm = false;
      accepted |= s.handleData(viewOf(b), imm);
      immediate |= imm;
    }
    s.scheduleSack(1, accepted, immediate);
    EXPECT_EQ(s.sackDelay(), 0) << c.name;
    EXPECT_EQ(iotest::CaptureDest::instance().count("SctpDebug", c.reason), 1) << c.name;
  }

  // Stale TSNs only: accepted, so a quiet receiver delays its SACK.
  in.cancelSack();
  packet({dataChunk(90, 0, "old")});
  EXPECT_EQ(in.sackDelay(), 40);
}

TEST_F(SctpInStreamTest, SackContents) {
  // Gap blocks come from the received set; a block ending 65536 or more
  // above the cumulative ack cannot be expressed and is left out.
  for (uint32_t t : {102u, 103u, 110u, 100u + 69999u}) {
    bool imm;
    in.handleData(viewOf(dataChunk(t, 0, "z")), imm);
  }
  in.scheduleSack(4, true, false);
  timers.runDue();
  std::optional<Sack> s = lastSack();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cum, 99u);
  ASSERT_EQ(s->gaps.size(), 2u);
  EXPECT_EQ(s->gaps[0].start, 102u);
  EXPECT_EQ(s->gaps[0].end, 104u);
  EXPECT_EQ(s->gaps[1].start, 110u);
  EXPECT_EQ(s->rwnd, in.rwnd());
}

TEST_F(SctpInStreamTest, SmallWindowAdvertisedAsZeroAndReopenedByReading) {
  std::string chunk(1400, 'w');
  uint32_t tsn = 100;
  while (in.rwnd() >= 1400) {
    bool imm;
    ASSERT_TRUE(in.handleData(viewOf(dataChunk(tsn, uint16_t(tsn - 100), chunk)), imm));
    tsn++;
  }
  ASSERT_LT(in.rwnd(), 1500u);
  in.scheduleSack(1, true, true);
  timers.runDue();
  EXPECT_EQ(lastSack()->rwnd, 0u);
  size_t sent = assoc.link.sent.size();

  // Reading lifts the window from below 4 x MTU: a window update at once.
  for (int i = 0; i < 1400; i++) in.readU8();
  in.setCheckpoint();
  EXPECT_TRUE(in.sackArmed());
  timers.runDue();
  ASSERT_EQ(assoc.link.sent.size(), sent + 1);
  EXPECT_GE(lastSack()->rwnd, 1500u);
}

TEST_F(SctpInStreamTest, ShutdownSentPackets) {
  assoc.assocState = SctpState::ShutdownSent;
  packet({dataChunk(100, 0, "a")});
  timers.runDue();
  ASSERT_EQ(assoc.link.sent.size(), 1u);
  std::vector<SctpChunkView> chunks = chunksOf(assoc.link.sent[0]);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].type(), kSctpShutdown);

  packet({dataChunk(103, 3, "d")});
  timers.runDue();
  ASSERT_EQ(assoc.link.sent.size(), 2u);
  chunks = chunksOf(assoc.link.sent[1]);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].type(), kSctpShutdown);
  EXPECT_EQ(chunks[1].type(), kSctpSack);
  EXPECT_EQ(readAll(), "");  // only an established association delivers

  // Nothing is carried in an outgoing DATA packet in SHUTDOWN-SENT.
  in.scheduleSack(1, true, true);
  SctpPacketWriter w(1500);
  EXPECT_FALSE(in.piggybackSack(w, true, 1000));
}

TEST_F(SctpInStreamTest, PiggybackAndSendFailures) {
  packet({dataChunk(102, 2, "c")});
  SctpPacketWriter w(1500);
  assoc.startPacket(w);
  EXPECT_FALSE(in.piggybackSack(w, true, 16));  // 20 bytes needed
  EXPECT_TRUE(in.piggybackSack(w, true, 20));
  EXPECT_EQ(in.pendingPackets(), 0);
  EXPECT_EQ(chunksOf(Bytes(w.data(), w.data() + w.length()))[0].type(), kSctpSack);

  assoc.link.dropNext = 1;
  packet({dataChunk(103, 3, "d")});
  timers.runDue();
  EXPECT_TRUE(assoc.link.sent.empty());
  EXPECT_EQ(in.sackDelay(), 40);  // retried
  timers.advanceMs(40);
  EXPECT_EQ(assoc.link.sent.size(), 1u);

  assoc.link.failNext = true;
  packet({dataChunk(104, 4, "e")});
  timers.runDue();
  EXPECT_EQ(assoc.errors, std::vector<std::string>{"send failed"});
}

TEST_F(SctpInStreamTest, QueueDepthAndAllowanceLimits) {
  bool imm = false;
  ASSERT_TRUE(in.handleData(viewOf(dataChunk(102, 0, "a")), imm));
  // Too far from the queue's first TSN.
  EXPECT_FALSE(in.handleData(viewOf(dataChunk(102 + 65536, 0, "a")), imm));
  EXPECT_FALSE(imm);
  // Within the depth, but its placeholders would exceed the allowance.
  EXPECT_FALSE(in.handleData(viewOf(dataChunk(102 + 6000, 0, "a")), imm));
  EXPECT_TRUE(imm);
  EXPECT_EQ(in.queuedSlots(), 1u);
  // Ahead of the queue's first slot.
  ASSERT_TRUE(in.handleData(viewOf(dataChunk(101, 0, "b")), imm));
  EXPECT_EQ(in.queuedSlots(), 2u);
}

TEST_F(SctpInStreamTest, ByteFormRoundTrip) {
  packet({dataChunk(100, 0, "ab"), dataChunk(103, 3, "d"), dataChunk(105, 5, "f")});
  in.readU8();
  rdr::MemOutStream form;
  in.writeState(form);

  FakeAssoc other;
  SctpInStream copy(&other);
  rdr::MemInStream is(form.data(), form.length());
  copy.readState(is);
  EXPECT_EQ(is.nUnread(), 0);
  EXPECT_EQ(copy.rwnd(), in.rwnd());
  EXPECT_EQ(copy.allowance(), in.allowance());
  EXPECT_EQ(copy.nextTsn(), 101u);
  EXPECT_EQ(copy.queuedSlots(), 3u);  // 103, the placeholder of 104, 105
  EXPECT_EQ(copy.pendingPackets(), in.pendingPackets());
  rdr::MemOutStream again;
  copy.writeState(again);
  EXPECT_EQ(Bytes(form.data(), form.data() + form.length()),
            Bytes(again.data(), again.data() + again.length()));

  // The copy goes on where the original stopped.
  bool imm;
  copy.handleData(viewOf(dataChunk(101, 1, "b")), imm);
  copy.handleData(viewOf(dataChunk(102, 2, "c")), imm);
  copy.handleData(viewOf(dataChunk(104, 4, "e")), imm);
  std::string rest;
  while (copy.unread() > 0) rest += char(copy.readU8());
  EXPECT_EQ(rest, "bbcdef");

  // A form whose window exceeds its start is refused.
  rdr::MemOutStream prefix;
  static_cast<rdr::MemIoStream&>(in).rdr::MemIoStream::writeState(prefix);
  Bytes bad(form.data(), form.data() + form.length());
  bad[size_t(prefix.length())] = 0xff;
  SctpInStream refused(&other);
  rdr::MemInStream badForm(bad.data(), int(bad.size()));
  EXPECT_THROW(refused.readState(badForm), plat::ProtocolError);

  // A truncated form throws.
  SctpInStream broken(&other);
  rdr::MemInStream shortForm(form.data(), form.length() - 3);
  EXPECT_THROW(broken.readState(shortForm), plat::Exception);
}

}  // namespace
}  // namespace io
