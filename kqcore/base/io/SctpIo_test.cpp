/*
 * Runs complete SCTP associations between two port switches joined by a simulated path, on a fake
 * clock that counts 100-ns units. A typical test connects a pair, with the listener on side a and
 * the connector on side b, attaches pumps that send and check patterned bytes, and then steps the
 * path until a condition holds or the simulated time runs out. What went out is judged from the
 * datagrams recorded in each side's `sent`; hand-made packets go straight into `deliver`, past the
 * path's delay and loss. Associations delete themselves from timers, so a test shuts both ends
 * down and then runs the path until the live count is back at zero.
 */
#include "kqcore/base/io/SctpIo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "kqcore/base/io/SctpAssocLink_test.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace sctpassoc {
namespace {

using io::SctpIo;
using io::SctpState;

// Checks that every association of the test is gone at its end.
struct CheckedPair : Pair {
  using Pair::Pair;
  // This body runs before the base destructor, while the path and its event loop still exist.
  // Pumps declared after the pair are already gone by then, so a test has to close its
  // associations before it leaves the scope. The count covers the whole process, so an association
  // left here would fail later tests too.
  ~CheckedPair() {
    settle();
    EXPECT_EQ(SctpIo::liveCount(), 0u) << "an association was left behind";
  }
};

// Reads the verification tag of the common header, big-endian at bytes 4 to 7, after the two
// 16-bit ports. The casts keep the shift by 24 out of signed arithmetic. The packet must have at
// least 8 bytes.
uint32_t tagOf(const Bytes& p) {
  return (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
}

// The datagrams among `sent` (from index `from`) whose first chunk is `type`.
std::vector<Bytes> withChunk(const std::vector<Bytes>& sent, uint8_t type, size_t from = 0) {
  // A match at any position counts, so a chunk bundled behind others is found as well.
  std::vector<Bytes> out;
  for (size_t i = from; i < sent.size(); i++)
    for (io::SctpChunkView c : sctptest::chunksOf(sent[i]))
      if (c.type() == type) {
        out.push_back(sent[i]);
        // One match is enough: a datagram with two such chunks goes in once, so sizes of the
        // result count datagrams, not chunks.
        break;
      }
  return out;
}

// The chunks are appended as they are, without padding or checks. This lets a test pass a
// malformed chunk, and leaves it to the caller to pad where a second chunk follows.
Bytes packet(uint16_t src, uint16_t dst, uint32_t tag, const Bytes& chunks) {
  rdr::MemOutStream os;
  io::writeCommonHeader(os, src, dst, tag);
  os.writeBytes(chunks.data(), int(chunks.size()));
  return Bytes(os.data(), os.data() + os.length());
}

// The tag is the one the answer must carry in its common header, which cookieFromListener checks.
// Tag 0 gives an INIT that the listener must ignore.
Bytes initChunk(uint32_t tag) {
  rdr::MemOutStream os;
  io::writeInitChunk(os, tag, 65536, 1, 1, 77, 0);
  return Bytes(os.data(), os.data() + os.length());
}

// The value of the first chunk of `type` in `p` (header excluded).
Bytes chunkBody(const Bytes& p, uint8_t type) {
  // The bytes returned begin at the chunk's own type byte, so offsets into them include its 4-byte
  // header. The result is empty when the packet has no such chunk.
  for (io::SctpChunkView c : sctptest::chunksOf(p))
    if (c.type() == type) return Bytes(c.data, c.data + c.length);
  return {};
}

// Shuts the pump's association down unless an error already did.
void closeIfOpen(Pair& pair, Pump& pump) {
  // Handler calls come from zero-delay timers, so the few milliseconds let a pending error notice
  // reach the pump first. Only then is pump.io read, since an association that has already closed
  // may have deleted itself.
  pair.path.run(5);
  if (pump.io) pump.io->shutdown(false, true);
}

// Both ends pump `bytes` each way.
struct Flow {
  // The last two arguments are crossed between the ends: the pattern one pump sends is the one the
  // other expects, and `corrupt` counts the differences. The handshake must be over, as at(0)
  // throws when nothing was accepted.
  explicit Flow(Pair& pair, uint64_t bytes) : server(bytes, 1, 2), client(bytes, 2, 1) {
    server.attach(pair.accepted.ios.at(0));
    client.attach(pair.result.io);
  }
  // Tests for equality rather than a minimum, so bytes delivered twice overshoot the count and the
  // wait runs into its time limit.
  bool done(uint64_t bytes) const { return server.received == bytes && client.received == bytes; }
  Pump server, client;
};

TEST(SctpAssociationTest, HandshakeThenExactBytesEachWayThenCleanClose) {
  CheckedPair pair;
  ASSERT_TRUE(pair.connect());
  // Progress is reported when an INIT ACK arrives, so a clean handshake reports it once.
  EXPECT_EQ(pair.result.progress, 1);
  SctpIo* client = pair.result.io;
  SctpIo* server = pair.accepted.ios.at(0);
  // Handed over without handler and ready to read.
  EXPECT_EQ(client->handler(), nullptr);
  EXPECT_TRUE(client->readWanted());
  EXPECT_EQ(client->state(), SctpState::Established);
  EXPECT_EQ(server->state(), SctpState::Established);
  EXPECT_NE(client->ownTag(), 0u);
  // Each end puts the other's tag into the packets it sends, so the tags must match crosswise.
  EXPECT_EQ(client->peerTag(), server->ownTag());
  EXPECT_EQ(server->peerTag(), client->ownTag());

  const uint64_t kBytes = 1 << 20;
  Flow flow(pair, kBytes);
  ASSERT_TRUE(pair.path.runUntil([&] { return flow.done(kBytes); }, 20000))
      << flow.server.sent << " " << flow.server.received << " " << flow.client.sent << " "
      << flow.client.received << " " << flow.client.error << flow.server.error << " "
      << pair.path.a->sent.size() << " " << pair.path.b->sent.size() << " " << int(client->state())
      << int(server->state());
  EXPECT_EQ(flow.server.corrupt + flow.client.corrupt, 0u);

  // The client closes first and the server waits until its reader has met the end of the stream.
  // This takes the two ends through the orderly shutdown one after the other;
  // SimultaneousOpenEstablishesBothEnds covers closing at the same moment.
  client->shutdown(true, true);
  ASSERT_TRUE(pair.path.runUntil([&] { return flow.server.ended; }, 5000));
  server->shutdown(true, true);
  ASSERT_TRUE(pair.allGone(5000));
  EXPECT_EQ(flow.client.shutdownCalls, 1);
  EXPECT_EQ(flow.server.shutdownCalls, 1);
  EXPECT_TRUE(flow.server.error.empty()) << flow.server.error;
  // Graceful: no ABORT either way.
  EXPECT_TRUE(withChunk(pair.path.a->sent, io::kSctpAbort).empty());
  EXPECT_TRUE(withChunk(pair.path.b->sent, io::kSctpAbort).empty());
}

TEST(SctpAssociationTest, ImpairedPathsMoveBytesExactlyWithoutStalls) {
  struct Case {
    const char* name;
    double loss, duplicate, reorder;
  } cases[] = {
      {"5% loss", 0.05, 0, 0},
      {"5% loss, reordering and duplicates", 0.05, 0.05, 0.05},
      {"reordering only", 0, 0, 0.2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PathConfig cfg;
    cfg.loss = k.loss;
    cfg.duplicate = k.duplicate;
    cfg.reorder = k.reorder;
    // A fixed seed keeps the pattern of impaired packets the same from run to run, so a failure
    // can be repeated.
    cfg.seed = 7;
    CheckedPair pair(cfg);
    // The handshake itself may lose packets: allow its retransmissions.
    ASSERT_TRUE(pair.connect(20000));
    const uint64_t kBytes = 3 << 20;
    Flow flow(pair, kBytes);
    // 3 MiB at 10 MB/s takes 0.3 s; a stall would cost seconds of RTO.
    ASSERT_TRUE(pair.path.runUntil([&] { return flow.done(kBytes); }, 6000))
        << flow.server.received << " / " << flow.client.received;
    EXPECT_EQ(flow.server.corrupt + flow.client.corrupt, 0u);
    pair.result.io->shutdown(true, true);
    pair.accepted.ios[0]->shutdown(true, true);
    EXPECT_TRUE(pair.allGone(20000));
  }
}

// Simulated seconds for 16 MiB each way at 100 MB/s over a path with the
// given impairment; the bytes must arrive exact and the pair close cleanly.
double sixteenMibSeconds(double PathConfig::*impairment, double amount, unsigned seed) {
  // The pointer to member selects which field of the configuration gets `amount`, so one function
  // measures loss as well as reordering, and an amount of 0 gives the baseline. At 100,000 bytes
  // per ms, 16 MiB need about 168 ms on the line alone.
  const uint64_t kBytes = 16 << 20;
  PathConfig cfg;
  cfg.bytesPerMs = 100000;
  cfg.*impairment = amount;
  cfg.seed = seed;
  CheckedPair pair(cfg);
  EXPECT_TRUE(pair.connect(20000));
  Flow flow(pair, kBytes);
  // Taken after the handshake, so that an INIT or COOKIE ECHO resent on its timer does not count
  // towards the transfer time.
  plat::Time start = fakeNow();
  EXPECT_TRUE(pair.path.runUntil([&] { return flow.done(kBytes); }, 10000))
      << flow.server.received << " / " << flow.client.received;
  // The clock has 10,000,000 units to the second: a difference of 3,000,000 is 0.3 s.
  double s = double(fakeNow() - start) / 1e7;
  EXPECT_EQ(flow.server.corrupt + flow.client.corrupt, 0u);
  pair.result.io->shutdown(true, true);
  pair.accepted.ios[0]->shutdown(true, true);
  EXPECT_TRUE(pair.allGone(20000));
  return s;
}

// At 100 MB/s a packet held back 2 ms lands behind about 140 others and is
// resent before its original arrives: the samples that resent copy gives must
// not shrink the round-trip and bandwidth estimates and with them the window.
TEST(SctpAssociationTest, ReorderingKeepsNearTheCleanPathTime) {
  // The clean path takes about 0.3 s.
  double cleanS = sixteenMibSeconds(&PathConfig::reorder, 0, 3);
  EXPECT_LT(sixteenMibSeconds(&PathConfig::reorder, 0.05, 3), 2 * cleanS);
}

// With 5 % loss a resent chunk is lost again now and then, at the tail of a
// transfer or while the peer's window is full of what follows it: no later
// TSN can report it missing, and T3 would hold everything for at least 1 s.
TEST(SctpAssociationTest, LostRetransmissionsKeepNearTheCleanPathTime) {
  // The limit is relative to a clean run with the same seed. With about 0.3 s for the clean path
  // the lossy one may take 0.9 s, while waiting for T3 would take about 1.5 s and fail.
  double cleanS = sixteenMibSeconds(&PathConfig::loss, 0, 5);
  // Waiting for T3 instead takes about five times the clean path's 0.3 s.
  EXPECT_LT(sixteenMibSeconds(&PathConfig::loss, 0.05, 5), 3 * cleanS);
}

TEST(SctpHandshakeTest, SilentPeerGetsSixInitsThenEtimedout) {
  CheckedPair pair;
  pair.path.cut = true;
  plat::Time start = fakeNow();
  pair.connector->start(&pair.result);
  ASSERT_TRUE(pair.path.runUntil([&] { return pair.result.failed; }, 40000));
  double failedAt = double(fakeNow() - start) / 1e7;
  // The wait starts at kInitTimeoutMs and doubles with each of the kMaxInitRetransmits resends:
  // 0.5 + 1 + 2 + 4 + 8 + 16 = 31.5 s. That makes one first INIT and five resends, the six counted
  // below.
  EXPECT_NEAR(failedAt, 31.5, 0.01);
  EXPECT_EQ(pair.result.err, ETIMEDOUT);
  // The cut path still records what was handed to it, so the lost INITs can be counted.
  std::vector<Bytes> inits = withChunk(pair.path.b->sent, io::kSctpInit);
  EXPECT_EQ(inits.size(), 6u);
  // An INIT carries tag 0 in the common header because the sender does not know the peer's tag
  // yet.
  for (const Bytes& p : inits) EXPECT_EQ(tagOf(p), 0u);
  EXPECT_EQ(pair.result.io, nullptr);
  // The association deletes itself from a timer, so the loop has to run once more before the live
  // count can be zero.
  pair.path.run(10);
  EXPECT_EQ(SctpIo::liveCount(), 0u);
}

TEST(SctpHandshakeTest, ActiveOpensDrawDifferentInitialTsns) {
  std::set<uint32_t> tsns;
  for (int i = 0; i < 4; i++) {
    CheckedPair pair;
    pair.path.cut = true;
    pair.connector->start(&pair.result);
    pair.path.run(1);
    Bytes body = chunkBody(withChunk(pair.path.b->sent, io::kSctpInit).at(0), io::kSctpInit);
    // The initial TSN is at offset 16: 4 bytes of chunk header, 4 of tag, 4 of receive window and
    // 4 of stream counts come before it.
    tsns.insert((uint32_t(body[16]) << 24) | (uint32_t(body[17]) << 16) |
                (uint32_t(body[18]) << 8) | body[19]);
    pair.connector.reset();
  }
  // Three different values out of four are enough. One chance repeat is tolerated, while a
  // constant or a value alternating between two fails.
  EXPECT_GT(tsns.size(), 2u);
}

// Sends an INIT to the listener by hand and returns its State Cookie.
Bytes cookieFromListener(Pair& pair, uint16_t port, uint32_t initTag, uint16_t listener = 9899) {
  // Marks where the new answers begin, since `sent` keeps growing over the test. deliver answers
  // before it returns, so no run of the path is needed; without exactly one INIT ACK the result is
  // an empty cookie.
  size_t before = pair.path.a->sent.size();
  pair.path.a->deliver(packet(port, listener, 0, initChunk(initTag)));
  std::vector<Bytes> acks = withChunk(pair.path.a->sent, io::kSctpInitAck, before);
  if (acks.size() != 1) return {};
  EXPECT_EQ(tagOf(acks[0]), initTag);
  // The cookie itself starts at 24: chunk header and fixed fields take 20 bytes, and the
  // parameter's type and length take 4 more.
  Bytes body = chunkBody(acks[0], io::kSctpInitAck);
  // The State Cookie parameter follows the 20 fixed bytes.
  return Bytes(body.begin() + 24, body.begin() + 24 + io::kSctpCookieLen);
}

Bytes cookieEcho(const Bytes& cookie) {
  rdr::MemOutStream os;
  io::writeCookieEchoChunk(os, cookie.data(), int(cookie.size()));
  return Bytes(os.data(), os.data() + os.length());
}

// Reads the tag the listener stored in the cookie, big-endian at bytes 12 to 15. A COOKIE ECHO may
// carry this tag or 0 in its common header.
uint32_t cookieTag(const Bytes& cookie) {
  return (uint32_t(cookie[12]) << 24) | (uint32_t(cookie[13]) << 16) | (uint32_t(cookie[14]) << 8) |
         cookie[15];
}

TEST(SctpListenerTest, CookieEchoNeedsItsOwnTagAnIntactMacAndFreshness) {
  struct Case {
    const char* name;
    int flipByte;        // -1: none
    int tagChoice;       // 0: packet tag 0, 1: the cookie's tag, 2: another tag
    int64_t ageSeconds;  // clock moved on before the echo
    bool otherListener;
    bool accepted;
  } cases[] = {
      {"valid, tag 0", -1, 0, 0, false, true},
      {"valid, the cookie's tag", -1, 1, 0, false, true},
      {"another tag", -1, 2, 0, false, false},
      {"MAC byte changed", 60, 0, 0, false, false},
      {"peer field changed", 20, 0, 0, false, false},
      {"stale", -1, 0, 601, false, false},
      {"made by another listener", -1, 0, 0, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CheckedPair pair;
    // The echoes are made by hand from port 4000, so the connector is not needed and must not add
    // associations or packets of its own.
    pair.connector.reset();
    Bytes cookie;
    if (k.otherListener) {
      // Another listener on the same transport, another key.
      io::SctpListener other(plat::SharedPtr<io::DgramSwitch>(pair.path.swA), 9900, &pair.accepted);
      // The cookie comes from the listener on 9900, which is gone at the end of this block. The
      // echo below still goes to 9899, whose own key does not match the cookie's MAC.
      cookie = cookieFromListener(pair, 4000, 0x1111, 9900);
    } else {
      cookie = cookieFromListener(pair, 4000, 0x1111);
    }
    ASSERT_EQ(cookie.size(), size_t(io::kSctpCookieLen));
    // Exclusive-or with a non-zero mask changes the byte whatever it held, so the cookie differs
    // from the one that was signed.
    if (k.flipByte >= 0) cookie[size_t(k.flipByte)] ^= 0x20;
    // Moves the clock without running the path, so the cookie ages and nothing else happens. 601 s
    // are 6,010,000,000 units, more than 32 bits hold, hence the 64-bit field in the table.
    fakeNow() += k.ageSeconds * 10000000;
    uint32_t tag = k.tagChoice == 0 ? 0 : k.tagChoice == 1 ? cookieTag(cookie) : 0x5555;
    size_t before = pair.path.a->sent.size();
    pair.path.a->deliver(packet(4000, 9899, tag, cookieEcho(cookie)));
    EXPECT_EQ(pair.accepted.ios.size(), k.accepted ? 1u : 0u);
    EXPECT_EQ(withChunk(pair.path.a->sent, io::kSctpCookieAck, before).size(),
              k.accepted ? 1u : 0u);
    // An accepted association belongs to whoever received it, so the test has to shut it down. The
    // run after it gives it time to delete itself.
    for (SctpIo* io : pair.accepted.ios) io->shutdown(false, false);
    pair.path.run(5);
  }
}

TEST(SctpListenerTest, AnswersOnlyProperInitsAndDropsStrayChunks) {
  CheckedPair pair;
  pair.connector.reset();
  // Written out as type 7, flags 0, length 8 and a cumulative TSN of 1. The chunk is well formed,
  // so it is dropped for its type and not for its shape.
  Bytes shutdown = {7, 0, 0, 8, 0, 0, 0, 1};
  Bytes abort = {6, 0, 0, 4};
  struct Case {
    const char* name;
    Bytes datagram;
    bool answered;
  } cases[] = {
      {"INIT", packet(4000, 9899, 0, initChunk(9)), true},
      {"INIT with a packet tag", packet(4000, 9899, 5, initChunk(9)), false},
      {"INIT from port 0", packet(0, 9899, 0, initChunk(9)), false},
      {"INIT with tag 0 inside", packet(4000, 9899, 0, initChunk(0)), false},
      {"SHUTDOWN", packet(4000, 9899, 0, shutdown), false},
      {"ABORT", packet(4000, 9899, 0, abort), false},
      {"11 bytes", Bytes(11, 0), false},
      {"chunk length past the end", packet(4000, 9899, 0, {1, 0, 0x10, 0}), false},
  };
  for (const Case& k : cases) {
    // Counts datagrams of every kind, so an ABORT or ERROR sent in answer to a stray packet fails
    // the case just as an INIT ACK would.
    size_t before = pair.path.a->sent.size();
    Bytes d = k.datagram;
    if (d.size() >= 4) {
      // 0x26ab is 38 * 256 + 171 = 9899. The 11 zero bytes would otherwise be addressed to port 0
      // and never reach the listener; for the other cases this writes the port they already have.
      d[2] = 0x26;  // destination 9899
      d[3] = 0xab;
    }
    pair.path.a->deliver(d);
    EXPECT_EQ(pair.path.a->sent.size() - before, k.answered ? 1u : 0u) << k.name;
  }
  // Two INITs from one port: two different tags; nothing is remembered.
  Bytes c1 = cookieFromListener(pair, 4001, 0x2222), c2 = cookieFromListener(pair, 4001, 0x2222);
  EXPECT_NE(cookieTag(c1), cookieTag(c2));
  EXPECT_TRUE(pair.accepted.ios.empty());
}

TEST(SctpHandshakeTest, RepeatedCookieEchoGetsAnotherCookieAckOnly) {
  CheckedPair pair;
  ASSERT_TRUE(pair.connect());
  std::vector<Bytes> echoes = withChunk(pair.path.b->sent, io::kSctpCookieEcho);
  ASSERT_EQ(echoes.size(), 1u);
  size_t before = pair.path.a->sent.size();
  // Replays the client's own COOKIE ECHO, as though its COOKIE ACK had been lost. The association
  // has to recognise its cookie and answer again, with no second association accepted.
  pair.path.a->deliver(echoes[0]);
  EXPECT_EQ(withChunk(pair.path.a->sent, io::kSctpCookieAck, before).size(), 1u);
  EXPECT_EQ(pair.accepted.ios.size(), 1u);
  EXPECT_EQ(pair.accepted.ios[0]->state(), SctpState::Established);
  pair.result.io->shutdown(false, false);
  pair.accepted.ios[0]->shutdown(false, false);
  EXPECT_TRUE(pair.allGone(5000));
}

TEST(SctpHandshakeTest, AHandshakePacketTheLocalQueueRefusesGoesAgainOnItsTimer) {
  struct Case {
    const char* name;
    std::set<int> refused;  // the connector's send attempts
  } cases[] = {
      {"INIT", {0}},
      {"INIT and its first resend", {0, 1}},
      {"COOKIE ECHO", {1}},
      {"COOKIE ECHO and its first resend", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedPair pair;
    // Attempts count from 0 and refused ones count too. With {0, 1} the INIT is refused at once
    // and again after 0.5 s, and goes out 1 s later; with {1, 2} the INIT passes as attempt 0 and
    // the COOKIE ECHO is refused twice.
    pair.path.b->refuseAttempts = c.refused;
    ASSERT_TRUE(pair.connect(10000)) << pair.result.error;
    EXPECT_FALSE(pair.result.failed);
    pair.result.io->shutdown(false, false);
    pair.accepted.ios[0]->shutdown(false, false);
    EXPECT_TRUE(pair.allGone(5000));
  }
}

TEST(SctpAssociationTest, AnAnswerTheLocalQueueRefusesLeavesTheAssociationUp) {
  struct Case {
    const char* name;
    bool cookieEcho;  // else an unknown chunk that asks for an ERROR
  } cases[] = {{"COOKIE ACK to a repeated COOKIE ECHO", true}, {"ERROR", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedPair pair;
    ASSERT_TRUE(pair.connect());
    SctpIo* s = pair.accepted.ios[0];
    Bytes p = c.cookieEcho ? withChunk(pair.path.b->sent, io::kSctpCookieEcho).at(0)
                           : packet(5000, 9899, s->ownTag(), Bytes{0x40, 0, 0, 4});
    // `attempts` is the number the next send will get, so precisely the answer to the packet
    // delivered below is refused. The path must not run in between, or another packet could use up
    // the refusal.
    pair.path.a->refuseAttempts = {pair.path.a->attempts};
    int before = pair.path.a->attempts;
    pair.path.a->deliver(p);
    EXPECT_EQ(pair.path.a->attempts, before + 1) << "no answer was tried";
    pair.path.run(100);
    EXPECT_EQ(s->state(), SctpState::Established);
    pair.result.io->shutdown(false, false);
    s->shutdown(false, false);
    EXPECT_TRUE(pair.allGone(5000));
  }
}

TEST(SctpHandshakeTest, SimultaneousOpenEstablishesBothEnds) {
  Path path(PathConfig{});
  // There is no Pair here, so the test installs the fake clock itself, before the first
  // association exists. The inner block ends the connectors and pumps before the clock is taken
  // away again.
  SctpIo::setClock(&sctptest::readFakeNow);
  {
    ConnectResult ra, rb;
    io::SctpConnector ca(plat::SharedPtr<io::DgramSwitch>(path.swA), 6000, 5000);
    // The port pairs mirror each other, so each connector's INIT reaches the other connector and
    // no listener takes part.
    io::SctpConnector cb(plat::SharedPtr<io::DgramSwitch>(path.swB), 5000, 6000);
    ca.start(&ra);
    cb.start(&rb);
    ASSERT_TRUE(path.runUntil([&] { return ra.io && rb.io; }, 5000));
    EXPECT_EQ(ra.io->peerTag(), rb.io->ownTag());
    EXPECT_EQ(rb.io->peerTag(), ra.io->ownTag());
    Pump pa(100000, 3, 4), pb(100000, 4, 3);
    pa.attach(ra.io);
    pb.attach(rb.io);
    ASSERT_TRUE(
        path.runUntil([&] { return pa.received == 100000 && pb.received == 100000; }, 5000));
    EXPECT_EQ(pa.corrupt + pb.corrupt, 0u);
    // Both close at once: the SHUTDOWNs cross.
    ra.io->shutdown(true, true);
    rb.io->shutdown(true, true);
    ASSERT_TRUE(path.runUntil([] { return SctpIo::liveCount() == 0; }, 10000));
    EXPECT_EQ(pa.shutdownCalls + pb.shutdownCalls, 2);
  }
  SctpIo::setClock(nullptr);
}

TEST(SctpHeartbeatTest, CutPathClosesAtTheEleventhUnansweredHeartbeat) {
  CheckedPair pair;
  ASSERT_TRUE(pair.connect());
  // Pumps with nothing to send leave heartbeats as the traffic on the path, so unanswered
  // heartbeats alone raise the error count. It passes kMaxErrors = 10 at the eleventh.
  Pump server(0, 1, 2), client(0, 2, 1);
  server.attach(pair.accepted.ios[0]);
  client.attach(pair.result.io);
  // Let the first probe settle the MTU, then cut.
  pair.path.run(2000);
  pair.path.cut = true;
  // Leaves out the heartbeats sent before the cut, which were answered.
  size_t from = pair.path.b->sent.size();
  ASSERT_TRUE(pair.path.runUntil([&] { return !client.error.empty(); }, 3600 * 1000));
  EXPECT_NE(client.error.find("Connection timed out"), std::string::npos) << client.error;
  EXPECT_EQ(withChunk(pair.path.b->sent, io::kSctpHeartbeat, from).size(), 11u);
  closeIfOpen(pair, client);
  closeIfOpen(pair, server);
  EXPECT_TRUE(pair.allGone(600000));
}

TEST(SctpHeartbeatTest, ProbingFindsThePathMtu) {
  struct Case {
    const char* name;
    int pathMtu, localMtu;
  } cases[] = {
      {"path drops above 1200", 1200, 1500},
      {"interface refuses above 1000", 1500, 1000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PathConfig cfg;
    cfg.mtu = k.pathMtu;
    cfg.localMtu = k.localMtu;
    CheckedPair pair(cfg);
    // Probing is switched on for the accepted end only, which leaves the client as the comparison
    // with the fallback size.
    pair.listener->setMtuProbing(true);
    ASSERT_TRUE(pair.connect());
    SctpIo* server = pair.accepted.ios[0];
    // The local limit is rounded down to a multiple of four, as packet sizes are. The two cases
    // give min(1200, 1500) = 1200 and min(1500, 1000) = 1000.
    int limit = std::min(k.pathMtu, k.localMtu & ~3);
    ASSERT_TRUE(pair.path.runUntil(
        [&] { return server->mtuModel().max - server->mtuModel().min < 51; }, 120000));
    EXPECT_LE(server->mtu(), limit);
    // mtu() is the lower, confirmed end of the search range, and the search counts as finished
    // when the range is narrower than 51 bytes. For a limit of 1200 the result therefore lies
    // between 1150 and 1200.
    EXPECT_GT(server->mtu(), limit - 51);
    // Probes larger than the path allows were lost or refused on the way here, and those failures
    // must not close the association.
    EXPECT_EQ(server->state(), SctpState::Established);
    // Without probing the client stays at the fallback size, verified.
    EXPECT_EQ(pair.result.io->mtu(), std::min(1200, limit));
    pair.result.io->shutdown(false, false);
    server->shutdown(false, false);
    EXPECT_TRUE(pair.allGone(5000));
  }
}

TEST(SctpShutdownTest, GuardGivingUpOnUnflushedDataAbortsThePeer) {
  PathConfig cfg;
  cfg.bytesPerMs = 20;  // 20 KB/s: 200 KB cannot leave within the guard's 3 s
  CheckedPair pair(cfg);
  ASSERT_TRUE(pair.connect());
  Pump server(200000, 1, 2), client(0, 2, 1);
  server.attach(pair.accepted.ios[0]);
  client.attach(pair.result.io);
  pair.path.run(100);
  // `sent` counts what the stream accepted, not what has left: in 100 ms at 20 bytes per ms only
  // about 2,000 bytes could go out, and 3 s carry about 60,000 of the 200,000.
  ASSERT_EQ(server.sent, 200000u);
  pair.accepted.ios[0]->shutdown(true, false);
  // Waits for either outcome, so that a wrong clean end is reported by the check below instead of
  // as a time-out.
  ASSERT_TRUE(pair.path.runUntil([&] { return !client.error.empty() || client.ended; }, 20000));
  EXPECT_FALSE(client.ended) << "a clean end of stream after data was dropped";
  EXPECT_NE(client.error.find("Connection aborted by peer"), std::string::npos) << client.error;
  EXPECT_LT(client.received, 200000u);
  // SHUTDOWN may follow only when the data sent has been acknowledged, which never happens here.
  EXPECT_EQ(withChunk(pair.path.a->sent, io::kSctpShutdown).size(), 0u);
  closeIfOpen(pair, client);
  EXPECT_TRUE(pair.allGone(10000));
}

TEST(SctpShutdownTest, ShutdownBeforeTheHandshakeEnds) {
  // COOKIE-WAIT knows no peer tag: no ABORT. COOKIE-ECHOED does.
  for (bool afterInitAck : {false, true}) {
    SCOPED_TRACE(afterInitAck ? "COOKIE-ECHOED" : "COOKIE-WAIT");
    CheckedPair pair;
    pair.connector->start(&pair.result);
    if (afterInitAck) {
      // Lose the COOKIE ECHO so that the client waits in COOKIE-ECHOED.
      ASSERT_TRUE(pair.path.runUntil(
          [&] { return !withChunk(pair.path.a->sent, io::kSctpInitAck).empty(); }, 1000));
      // The INIT ACK is already under way and still arrives; the COOKIE ECHO sent in answer to it
      // is lost.
      pair.path.cut = true;
      pair.path.run(30);
      ASSERT_EQ(pair.connector->association()->state(), SctpState::CookieEchoed);
      pair.path.cut = false;
    } else {
      pair.path.cut = true;
      pair.path.run(1);
    }
    size_t before = pair.path.b->sent.size();
    pair.connector.reset();
    EXPECT_EQ(withChunk(pair.path.b->sent, io::kSctpAbort, before).size(), afterInitAck ? 1u : 0u);
    EXPECT_FALSE(pair.result.failed) << "a destroyed connector reports nothing";
  }
}

TEST(SctpShutdownTest, AbortIsAcceptedOnlyUnderTheRightTag) {
  struct Case {
    const char* name;
    bool flagT;
    bool peerTag;  // else the own tag
    bool accepted;
  } cases[] = {
      {"own tag", false, false, true},
      {"peer tag with T", true, true, true},
      {"peer tag without T", false, true, false},
      {"own tag with T", true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CheckedPair pair;
    ASSERT_TRUE(pair.connect());
    Pump client(0, 2, 1);
    client.attach(pair.result.io);
    SctpIo* c = pair.result.io;
    // Flag bit 0 is T: the sender had no association and reflected the tag of the packet it
    // received. For the client that is the peer's tag, so T decides which of the two tags is
    // valid.
    Bytes abortChunk = {6, uint8_t(k.flagT ? 1 : 0), 0, 4};
    pair.path.b->deliver(packet(9899, 5000, k.peerTag ? c->peerTag() : c->ownTag(), abortChunk));
    // The state changes inside deliver, while the pump hears of the error from a timer, hence the
    // run before its text is checked.
    EXPECT_EQ(c->state() == SctpState::Closed, k.accepted);
    pair.path.run(5);
    if (k.accepted) {
      EXPECT_NE(client.error.find("Connection aborted by peer"), std::string::npos);
    }
    closeIfOpen(pair, client);
    pair.accepted.ios[0]->shutdown(false, false);
    EXPECT_TRUE(pair.allGone(10000));
  }
}

TEST(SctpAssociationTest, UnknownChunkTypesFollowTheirHighBits) {
  struct Case {
    uint8_t type;
    bool errorSent, dataProcessed;
  } cases[] = {
      {0x40, true, false},
      {0xC0, true, true},
      {0x80, false, true},
      {0x0C, false, false},
  };
  // The two high bits of an unknown type decide. 0x40 (01) stops the packet and reports, 0xC0 (11)
  // skips the chunk and reports, 0x80 (10) skips silently and 0x0C (00) stops silently.
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.type));
    CheckedPair pair;
    ASSERT_TRUE(pair.connect());
    SctpIo* s = pair.accepted.ios[0];
    Pump server(0, 1, 2);
    server.attach(s);
    pair.path.run(5);
    Bytes chunks = {k.type, 0, 0, 4};
    // The DATA chunk sits behind the unknown one and carries the very TSN the server expects next.
    // Its 5 bytes thus reach the reader at once if the rest of the packet is processed, and not at
    // all if it is dropped.
    Bytes data = sctptest::dataChunk(s->input().nextTsn(), 0, "hello");
    chunks.insert(chunks.end(), data.begin(), data.end());
    while (chunks.size() % 4) chunks.push_back(0);
    size_t before = pair.path.a->sent.size();
    pair.path.a->deliver(packet(5000, 9899, s->ownTag(), chunks));
    pair.path.run(100);
    EXPECT_EQ(withChunk(pair.path.a->sent, io::kSctpError, before).size(), k.errorSent ? 1u : 0u);
    EXPECT_EQ(server.received, k.dataProcessed ? 5u : 0u);
    pair.result.io->shutdown(false, false);
    s->shutdown(false, false);
    EXPECT_TRUE(pair.allGone(10000));
  }
}

TEST(SctpTransferTest, StateRoundTripsAndTheOldEndSendsNothing) {
  CheckedPair pair;
  ASSERT_TRUE(pair.connect());
  SctpIo* s = pair.accepted.ios[0];
  Pump server(50000, 1, 2), client(50000, 2, 1);
  server.attach(s);
  client.attach(pair.result.io);
  ASSERT_TRUE(pair.path.runUntil([&] { return client.received == 50000; }, 5000));
  s->addFlag("connTransfer");

  rdr::MemOutStream os;
  s->writeState(os);
  // Comes after writeState and before shutdown: from here the old object sends no SHUTDOWN or
  // ABORT, which would end the connection the new one is to carry on.
  s->setTransferred();
  // The old end lets go: nothing sent, the port pair free at once.
  size_t before = pair.path.a->sent.size();
  s->setHandler(nullptr, false);
  s->shutdown(false, false);
  EXPECT_EQ(pair.path.a->sent.size(), before);
  pair.path.run(1);

  SctpIo* moved = new SctpIo(0, 0);
  rdr::MemInStream is(os.data(), os.length());
  moved->readState(is);
  // The ports become known through readState, so registering comes after it. The old association
  // must have given up the same port pair by then.
  moved->setDgram(plat::SharedPtr<io::DgramSwitch>(pair.path.swA));
  EXPECT_EQ(moved->state(), SctpState::Established);
  EXPECT_EQ(moved->localPort(), 9899);
  EXPECT_EQ(moved->remotePort(), 5000);
  EXPECT_EQ(moved->ownTag(), pair.result.io->peerTag());
  EXPECT_EQ(moved->peerTag(), pair.result.io->ownTag());
  EXPECT_TRUE(moved->hasFlag("connTransfer"));
  EXPECT_TRUE(moved->upNotified());
  // The moved end carries on with the same TSNs: the peer notices nothing.
  Pump movedPump(0, 1, 2);
  // The new pump takes over the position in the byte pattern, so its check continues where the old
  // one stopped. The client's total becomes 50,000 + 30,000 = 80,000.
  movedPump.received = server.received;
  movedPump.attach(moved);
  client.toSend += 30000;
  // The client's pump had run out of data, so it is woken by hand to send the added bytes.
  client.ioWritable(pair.result.io);
  ASSERT_TRUE(pair.path.runUntil([&] { return movedPump.received == 80000; }, 10000))
      << movedPump.received;
  EXPECT_EQ(movedPump.corrupt, 0u);
  pair.result.io->shutdown(false, true);
  moved->shutdown(false, true);
  EXPECT_TRUE(pair.allGone(10000));
}

// A transfer that falls through: while held the association sends nothing
// at all (its timers run on), then it carries on with its peer exactly.
TEST(SctpTransferTest, AHeldAssociationIsSilentAndCarriesOnWhenReleased) {
  CheckedPair pair;
  ASSERT_TRUE(pair.connect());
  SctpIo* s = pair.accepted.ios[0];
  Pump server(200000, 1, 2), client(200000, 2, 1);
  server.attach(s);
  client.attach(pair.result.io);
  ASSERT_TRUE(pair.path.runUntil([&] { return client.received > 50000; }, 5000));
  s->setHeld(true);
  // Taken after setHeld, which first flushes the queued packets; those belong to the state the
  // peer may see and must not count as sent while held.
  size_t before = pair.path.a->sent.size();
  // Several retransmission time-outs.
  pair.path.run(8000);
  EXPECT_EQ(pair.path.a->sent.size(), before);
  // Shows that data was still due during the silence, so the missing packets are the work of the
  // hold and not of an idle connection.
  EXPECT_LT(client.received, 200000u);
  s->setHeld(false);
  // The limit is generous because retransmission time-outs grow with each expiry, so the first
  // resend after the release may come late.
  ASSERT_TRUE(pair.path.runUntil(
      [&] { return client.received == 200000 && server.received == 200000; }, 60000))
      << client.received << " " << server.received;
  EXPECT_EQ(client.corrupt + server.corrupt, 0u);
  EXPECT_EQ(s->state(), SctpState::Established);
  pair.result.io->shutdown(false, true);
  s->shutdown(false, true);
  EXPECT_TRUE(pair.allGone(10000));
}

TEST(SctpTransferTest, BadStateIsRefused) {
  CheckedPair pair;
  pair.connector.reset();
  rdr::MemOutStream os;
  os.writeU8(0);   // no flags
  os.writeU32(9);  // no such state
  SctpIo* io = new SctpIo(0, 0);
  rdr::MemInStream is(os.data(), os.length());
  EXPECT_THROW(io->readState(is), plat::Exception);
  // Three bytes hold the flag count and two of the state's four bytes, so the read fails in the
  // middle of a field.
  rdr::MemInStream shortStream(os.data(), 3);
  SctpIo* io2 = new SctpIo(0, 0);
  EXPECT_THROW(io2->readState(shortStream), plat::Exception);
  // A failed readState leaves the object alive, and shutdown is the way to release it. The run
  // after it lets both delete themselves before the pair counts.
  io->shutdown(false, false);
  io2->shutdown(false, false);
  pair.path.run(1);
}

TEST(SctpIoTest, FutureCookieTimeGivesNoNegativeRoundTrip) {
  CheckedPair pair;
  pair.connector.reset();
  // Built directly instead of through a listener, so that the test can choose the cookie's
  // creation time. Now minus a time 50 s ahead would be -50 s if taken as it is.
  SctpIo* io = new SctpIo(9899, 4000);
  // A creation time ahead of this clock, as after a transfer between processes.
  io->startAccepted(plat::SharedPtr<io::DgramSwitch>(pair.path.swA), 11, 22, 100000, 1, 1,
                    fakeNow() + 50 * 10000000LL);
  // The round trip the transport keeps for its video sender.
  EXPECT_GE(reinterpret_cast<intptr_t>(pair.path.a->attachment()), 0);
  // The attachment above is read as a signed integer, where a negative round trip would show. The
  // association is let go without flushing or telling a handler, as it has none.
  io->shutdown(false, false);
  pair.path.run(5);
}

}  // namespace
}  // namespace sctpassoc
