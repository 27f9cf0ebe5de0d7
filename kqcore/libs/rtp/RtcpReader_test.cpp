/*
 * Checks the RTCP reader against two sources: datagrams built by the writer, which prove the two
 * agree, and hand-written hex, which reaches layouts and malformed packets the writer does not
 * make. Most tests run a datagram through a small wrapper that owns a reader, then look at the
 * validity flag and the records. Several depend on the fixed packet order and end offsets of one
 * datagram that holds ten packets. The later tests read twice with one reader, since records are
 * reused between reads and nothing old may show through.
 */
#include "kqcore/libs/rtp/RtcpReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kqcore/libs/rtp/RtcpTestBytes_test.h"
#include "kqcore/libs/rtp/RtcpWriter.h"

namespace rtp {
namespace {

// Reads one datagram on construction. The records belong to the reader inside, so a reference from
// operator[] lasts only as long as this object and until its reader reads again. An index past the
// end throws from at() rather than touching stray memory.
struct Read {
  explicit Read(const Bytes& b) { reader.read(int(b.size()), b.data()); }
  explicit Read(const std::string& hex) : Read(hexBytes(hex)) {}
  const RtcpReader::Record& operator[](size_t i) const { return reader.records().at(i); }
  size_t size() const { return reader.records().size(); }
  bool valid() const { return reader.valid(); }
  RtcpReader reader;
};

// One datagram with every packet the writer makes.
Bytes everyPacket(std::vector<int>* boundaries = nullptr) {
  // Larger than the packets need (they come to 240 octets); the resize at the end cuts it to what
  // was written, as leftover zeros would be read as further packets.
  Bytes buf(1500);
  RtcpWriter w(buf.data(), int(buf.size()));
  RtcpReportBlock block = testBlock();
  const uint16_t seqs[] = {10, 12};
  // The order matters: tests address the records by index, 0 for the SR up to 9 for the NACK. The
  // lambdas hold references to locals, so they must run before this function returns.
  std::vector<std::function<void()>> writes = {
      [&] { w.writeSr(1, 0x0102030405060708, 2, 3, 4, 1, &block); },
      [&] { w.writeRr(1, 1, &block); },
      [&] { w.writeSdesCname(1, "me@host"); },
      [&] { w.writeBye(1, "gone"); },
      [&] { w.writeXrRrtr(1, 0x1112131415161718); },
      [&] { w.writeXrDlrr(1, 2, 3, 4); },
      [&] { w.writePauseResume(1, 2, RtcpReader::PAUSE, 9, 0); },
      [&] { w.writePauseResume(2, 2, RtcpReader::PAUSED, 10, 0xabcdef); },
      [&] { w.writeResumeAck(1, 0x4242); },
      [&] { w.writeNack(1, 2, 2, seqs); },
  };
  for (auto& write : writes) {
    write();
    // The length is the running total, so each entry is the offset just past a packet: 52 after
    // the SR, 84 after the RR, and so on.
    if (boundaries) boundaries->push_back(w.length());
  }
  buf.resize(size_t(w.length()));
  return buf;
}

// Round trip from writer to reader. Neighbouring fields get different values, so that two swapped
// in either class would show up.
TEST(RtcpReaderTest, ReadsEveryWrittenPacket) {
  Read r(everyPacket());
  ASSERT_TRUE(r.valid());
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0].packetType, kRtcpSr);
  EXPECT_EQ(r[0].count, 1);
  EXPECT_EQ(r[0].senderSsrc, 1u);
  EXPECT_EQ(r[0].ntp, 0x0102030405060708u);
  EXPECT_EQ(r[0].rtpTimestamp, 2u);
  EXPECT_EQ(r[0].packetCount, 3u);
  EXPECT_EQ(r[0].octetCount, 4u);
  // The SR and the RR carry the same report block, whose loss count of -1 also takes the negative
  // path through the 24-bit field.
  for (int i : {0, 1}) {
    ASSERT_EQ(r[i].reportBlocks.size(), 1u);
    const RtcpReportBlock& b = r[i].reportBlocks[0];
    RtcpReportBlock sent = testBlock();
    EXPECT_EQ(b.ssrc, sent.ssrc);
    EXPECT_EQ(b.cumulativeLost, sent.cumulativeLost);
    EXPECT_EQ(b.fractionLost, sent.fractionLost);
    EXPECT_EQ(b.extHighestSeq, sent.extHighestSeq);
    EXPECT_EQ(b.jitter, sent.jitter);
    EXPECT_EQ(b.lsr, sent.lsr);
    EXPECT_EQ(b.dlsr, sent.dlsr);
  }
  EXPECT_EQ(r[1].packetType, kRtcpRr);
  ASSERT_EQ(r[2].sdesChunks.size(), 1u);
  EXPECT_EQ(r[2].sdesChunks[0].ssrc, 1u);
  ASSERT_EQ(r[2].sdesChunks[0].items.size(), 1u);
  EXPECT_EQ(r[2].sdesChunks[0].items[0].type, kRtcpSdesCname);
  EXPECT_STREQ(r[2].sdesChunks[0].items[0].text, "me@host");
  EXPECT_EQ(r[3].byeSsrcs, std::vector<uint32_t>{1});
  EXPECT_STREQ(r[3].byeReason, "gone");
  ASSERT_EQ(r[4].xrBlocks.size(), 1u);
  EXPECT_EQ(r[4].xrBlocks[0].blockType, kRtcpXrRrtr);
  EXPECT_EQ(r[4].xrBlocks[0].ntp, 0x1112131415161718u);
  ASSERT_EQ(r[5].xrBlocks.size(), 1u);
  EXPECT_EQ(r[5].xrBlocks[0].subBlockCount, 1u);
  EXPECT_EQ(r[5].xrBlocks[0].ssrc, 2u);
  EXPECT_EQ(r[5].xrBlocks[0].lrr, 3u);
  EXPECT_EQ(r[5].xrBlocks[0].dlrr, 4u);
  EXPECT_EQ(r[6].packetType, kRtcpRtpfb);
  EXPECT_EQ(r[6].count, kRtcpFmtPauseResume);
  EXPECT_EQ(r[6].pauseResume, RtcpReader::PAUSE);
  EXPECT_EQ(r[6].targetSsrc, 2u);
  EXPECT_EQ(r[6].pauseId, 9);
  EXPECT_EQ(r[7].pauseResume, RtcpReader::PAUSED);
  EXPECT_EQ(r[7].pausedParam, 0xabcdefu);
  EXPECT_EQ(r[8].packetType, kRtcpApp);
  EXPECT_EQ(r[8].appName, kRtcpAppName);
  EXPECT_EQ(r[8].appValue, 0x4242);
  EXPECT_EQ(r[9].count, kRtcpFmtNack);
  EXPECT_EQ(r[9].mediaSsrc, 2u);
  // The writer packs 10 and 12 into one entry, PID 10 with BLP 0x0002, and the reader must unfold
  // it again.
  EXPECT_EQ(r[9].nackSeqs, (std::vector<uint16_t>{10, 12}));
}

// Cuts the datagram at every length short of the whole. Only a cut exactly between two packets may
// be valid; length 0 is no boundary, so an empty datagram must be refused too.
TEST(RtcpReaderTest, TruncationEndsTheWalkCleanly) {
  std::vector<int> boundaries;
  Bytes all = everyPacket(&boundaries);
  for (size_t cut = 0; cut < all.size(); cut++) {
    Bytes part(all.begin(), all.begin() + long(cut));
    Read r(part);
    bool atBoundary = std::find(boundaries.begin(), boundaries.end(), int(cut)) != boundaries.end();
    EXPECT_EQ(r.valid(), atBoundary) << "cut at " << cut;
    // A cut inside a header or past a length field leaves no record for it.
    if (atBoundary) {
      // The boundary's index plus one is the number of whole packets before the cut: a cut at 84
      // is found at index 1 and leaves two records.
      size_t packets = size_t(std::find(boundaries.begin(), boundaries.end(), int(cut)) -
                              boundaries.begin() + 1);
      EXPECT_EQ(r.size(), packets);
    }
  }
}

// The padding bit is 0x20 of the first octet, so a1 is a padded BYE with one SSRC and 81 the same
// without padding. The last octet then gives the number of octets to drop, itself included, and
// must leave some of the body. With a count of 1, "02627901" shrinks to the reason "by".
TEST(RtcpReaderTest, Padding) {
  struct {
    const char* name;
    const char* bytes;
    bool valid;
    bool reason;
  } cases[] = {
      // Without the padding removed, its first octet would read as an empty
      // reason.
      {"four octets of padding", "a1cb0002 00000007 00000004", true, false},
      {"padding count of one", "a1cb0002 00000007 02627901", true, true},
      {"padding count equal to the body", "a1cb0002 00000007 00000008", false, false},
      {"padding count beyond the body", "a1cb0002 00000007 000000ff", false, false},
      {"padding bit on an empty packet", "a0cb0000", false, false},
      {"padding bit clear", "81cb0002 00000007 00000004", true, true},
  };
  for (const auto& c : cases) {
    Read r(c.bytes);
    EXPECT_EQ(r.valid(), c.valid) << c.name;
    if (r.valid()) {
      // A reason of length zero is still a reason: with the bit clear, the octet 00 after the SSRC
      // gives an empty string, not null.
      EXPECT_EQ(!r[0].byeReason.isNull(), c.reason) << c.name;
    }
  }
}

// BLP bit n stands for PID + n + 1, so 0x0005 adds 101 and 103 to 100. 65535 comes first because
// its signed 16-bit distance from 100 is -101.
TEST(RtcpReaderTest, NackNumbersInWrapOrder) {
  // (100, BLP 0x0005) and (65535, BLP 0).
  Read r("81cd0004 00000001 00000002 00640005 ffff0000");
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(r[0].nackSeqs, (std::vector<uint16_t>{65535, 100, 101, 103}));
  // Repeats stay; an entry with no BLP bits is its PID alone.
  Read twice("81cd0004 00000001 00000002 00050001 00050000");
  EXPECT_EQ(twice[0].nackSeqs, (std::vector<uint16_t>{5, 5, 6}));
}

// The first PID is 0 and a step of 40503, cut to 16 bits, scatters the other 39 on both sides of
// it. Each entry yields three numbers, 120 in all.
TEST(RtcpReaderTest, NackNumbersSpreadOverTheWholeRange) {
  // Numbers more than half the space apart have no wrap order between
  // them; the list is still ordered from the first one, whole and stable.
  Bytes b = hexBytes("81cd0000 00000001 00000002");
  std::vector<uint16_t> pids;
  for (int i = 0; i < 40; i++) {
    uint16_t pid = uint16_t(i * 40503);
    pids.push_back(pid);
    // BLP bits for PID + 1 and PID + 16.
    b.insert(b.end(), {uint8_t(pid >> 8), uint8_t(pid), 0x80, 0x01});
  }
  // Fills in the header's length, in words without the header itself: 172 octets give 42, which
  // fits the low octet, so the high one can stay zero.
  b[3] = uint8_t((b.size() - 4) / 4);
  Read r(b);
  ASSERT_TRUE(r.valid());
  std::vector<uint16_t> got = r[0].nackSeqs;
  ASSERT_EQ(got.size(), 120u);
  // Order is judged by the signed distance from the first PID. Comparing neighbours with each
  // other instead would fail where they lie more than half the range apart.
  for (size_t i = 1; i < got.size(); i++)
    EXPECT_LE(int16_t(uint16_t(got[i - 1] - pids[0])), int16_t(uint16_t(got[i] - pids[0])));
  std::vector<uint16_t> expected;
  for (uint16_t p : pids)
    for (int d : {0, 1, 16}) expected.push_back(uint16_t(p + d));
  // Sorting both lists by plain value drops the order already checked and leaves the contents: a
  // lost, invented or doubled number makes them differ.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

// A DLRR block is made of three-word sub-blocks, so its length must be a multiple of 3; zero is
// allowed, and of two sub-blocks only the first one's values are kept. An RRTR must be exactly two
// words. An unknown type is stepped over by its length, and the DLRR behind it is still read.
TEST(RtcpReaderTest, XrBlockLengths) {
  struct {
    const char* name;
    const char* bytes;
    bool valid;
    uint32_t subBlocks;
  } cases[] = {
      {"DLRR of length 3", "80cf0005 00000001 05000003 00000002 00000003 00000004", true, 1},
      {"DLRR of length 4", "80cf0006 00000001 05000004 00000002 00000003 00000004 00000005", false,
       0},
      {"DLRR of length 6",
       "80cf0008 00000001 05000006 00000002 00000003 00000004 00000009 0000000a 0000000b", true, 2},
      {"DLRR of length 0", "80cf0002 00000001 05000000", true, 0},
      {"RRTR of length 3", "80cf0005 00000001 04000003 00000001 00000002 00000003", false, 0},
      {"unknown block skipped", "80cf0004 00000001 07000001 ffffffff 05000000", true, 0},
      {"block past the packet", "80cf0003 00000001 05000003 00000002", false, 0},
  };
  for (const auto& c : cases) {
    Read r(c.bytes);
    EXPECT_EQ(r.valid(), c.valid) << c.name;
    if (!r.valid()) continue;
    const RtcpReader::XrBlock& b = r[0].xrBlocks.back();
    EXPECT_EQ(b.subBlockCount, c.subBlocks) << c.name;
    if (c.subBlocks) {
      EXPECT_EQ(b.ssrc, 2u) << c.name;
      EXPECT_EQ(b.lrr, 3u) << c.name;
      EXPECT_EQ(b.dlrr, 4u) << c.name;
    }
  }
}

// The first SDES chunk has its terminator as the last octet of a word, while the second needs two
// more zeros after it. The last packet is a bare header of length 0, which is valid for a type the
// reader does not parse.
TEST(RtcpReaderTest, CompoundWithUnknownSourceAndPacketTypes) {
  // RR from a source no track knows, an unknown packet type, SDES with two
  // chunks, and feedback for another source: all read, in order.
  Read r(
      "80c90001 12345678 "
      "80d20001 00000000 "
      "82ca0006 12345678 01026162 06017400 00000009 01037879 7a000000 "
      "84ce0004 12345678 87654321 87654321 05000000 "
      "80c00000");
  ASSERT_TRUE(r.valid());
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].senderSsrc, 0x12345678u);
  EXPECT_TRUE(r[0].reportBlocks.empty());
  EXPECT_EQ(r[1].packetType, 210);
  EXPECT_EQ(r[1].senderSsrc, 0u);
  ASSERT_EQ(r[2].sdesChunks.size(), 2u);
  ASSERT_EQ(r[2].sdesChunks[0].items.size(), 2u);
  EXPECT_STREQ(r[2].sdesChunks[0].items[1].text, "t");
  EXPECT_EQ(r[2].sdesChunks[1].ssrc, 9u);
  EXPECT_STREQ(r[2].sdesChunks[1].items[0].text, "xyz");
  EXPECT_EQ(r[3].packetType, kRtcpPsfb);
  EXPECT_EQ(r[3].firSsrcs, std::vector<uint32_t>{0x87654321});
  EXPECT_EQ(r[4].packetType, 192);
}

// Most cases put a sound RR in front, so the refusal must come from what follows and one bad
// packet must spoil the whole datagram.
TEST(RtcpReaderTest, DatagramsIgnoredWhole) {
  const char* rr = "80c90001 00000001 ";
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"version 1", std::string(rr) + "40c90001 00000001"},
      {"trailing bytes", std::string(rr) + "80c9"},
      {"length past the datagram", std::string(rr) + "80c90002 00000001"},
      {"APP of another name", std::string(rr) + "80cc0003 00000001 41424344 00010000"},
      {"APP of another subtype", std::string(rr) + "81cc0003 00000001 52464236 00010000"},
      {"PAUSE with a media source",
       std::string(rr) + "89cd0004 00000001 00000005 00000002 00000001"},
      {"PAUSED without its parameter",
       std::string(rr) + "89cd0004 00000001 00000000 00000002 20000001"},
      {"PAUSE without FCI", std::string(rr) + "89cd0002 00000001 00000000"},
      {"PAUSE parameters past the packet",
       std::string(rr) + "89cd0004 00000001 00000000 00000002 00030001"},
      {"NACK with half an entry", std::string(rr) + "81cd0003 00000001 00000002 0001"},
      {"FIR with half an entry", std::string(rr) + "84ce0003 00000001 00000000 00000002"},
      {"report blocks past the packet", "81c90001 00000001"},
      {"SDES item past the packet", "81ca0002 00000001 01056162"},
      {"SDES without terminator", "81ca0002 00000001 01026162"},
      {"BYE reason past the packet", "81cb0002 00000007 09627965"},
  };
  for (const auto& c : cases) {
    Read r(c.bytes);
    EXPECT_FALSE(r.valid()) << c.name;
  }
  // The same packets when they are sound.
  EXPECT_TRUE(Read(std::string(rr) + "89cd0004 00000001 00000000 00000002 00000001").valid());
  // The second octet of the entry is the parameter length in words, here 1, so the word 00000007
  // belongs to it. The failing PAUSED case above says 0.
  EXPECT_TRUE(
      Read(std::string(rr) + "89cd0005 00000001 00000000 00000002 20010001 00000007").valid());
  EXPECT_TRUE(Read(std::string(rr) + "84ce0004 00000001 00000000 00000002 01000000").valid());
  // The body of the failing half-entry FIR, but with 3 in the count bits instead of 4: it is not
  // taken for a FIR, so its entries are not checked.
  EXPECT_TRUE(Read(std::string(rr) + "83ce0003 00000001 00000000 00000002").valid());
}

// 20031234 is type 2 in the high four bits, three parameter words and the id 0x1234. Only the word
// 7 is kept; 8 and 9 must be skipped by the given length for the RR after them to be found.
TEST(RtcpReaderTest, PauseParametersBeyondTheFirstAreSkipped) {
  Read r(
      "89cd0007 00000001 00000000 00000002 20031234 00000007 00000008 00000009 80c90001 00000003");
  ASSERT_TRUE(r.valid());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].pausedParam, 7u);
  EXPECT_EQ(r[0].pauseId, 0x1234);
  EXPECT_EQ(r[1].senderSsrc, 3u);
  EXPECT_STREQ(RtcpReader::pauseResumeName(r[0].pauseResume), "PAUSED");
  EXPECT_STREQ(RtcpReader::pauseResumeName(RtcpReader::REFUSED), "PAUSE_REFUSED");
  EXPECT_STREQ(RtcpReader::pauseResumeName(4), "UNKNOWN");
}

// The loss count is the low 24 bits of a word whose top octet is the fraction lost. ff800000 sets
// that octet as well, to show that it does not leak into the count.
TEST(RtcpReaderTest, CumulativeLostIsSignExtended) {
  struct {
    const char* field;
    int32_t lost;
  } cases[] = {{"00ffffff", -1}, {"ff800000", -8388608}, {"007fffff", 8388607}, {"00000001", 1}};
  for (const auto& c : cases) {
    Read r(std::string("81c90007 00000001 00000002 ") + c.field +
           " 00000003 00000004 00000005 00000006");
    ASSERT_TRUE(r.valid()) << c.field;
    EXPECT_EQ(r[0].reportBlocks[0].cumulativeLost, c.lost) << c.field;
  }
}

TEST(RtcpReaderTest, ReadReplacesEarlierRecords) {
  Read r(everyPacket());
  r.reader.read(8, hexBytes("80c90001 00000009").data());
  ASSERT_TRUE(r.valid());
  ASSERT_EQ(r.size(), 1u);
  // Three octets are too few for a header. The read fails, and the record of the previous datagram
  // must be gone all the same.
  r.reader.read(3, hexBytes("80c900").data());
  EXPECT_FALSE(r.valid());
  EXPECT_EQ(r.size(), 0u);
}

// Every field of a record, as text.
std::string describe(const RtcpReader::Record& r) {
  // A new field in Record must be added to this text as well, or the reuse test below cannot
  // notice a stale value in it.
  std::string d = std::to_string(r.packetType) + "/" + std::to_string(r.count) + " " +
                  std::to_string(r.senderSsrc) + ">" + std::to_string(r.mediaSsrc) + " sr " +
                  std::to_string(r.ntp) + "," + std::to_string(r.rtpTimestamp) + "," +
                  std::to_string(r.packetCount) + "," + std::to_string(r.octetCount) + " rb";
  for (const RtcpReportBlock& b : r.reportBlocks)
    d += " " + std::to_string(b.ssrc) + "," + std::to_string(b.fractionLost) + "," +
         std::to_string(b.cumulativeLost) + "," + std::to_string(b.extHighestSeq) + "," +
         std::to_string(b.jitter) + "," + std::to_string(b.lsr) + "," + std::to_string(b.dlsr);
  d += " sdes";
  for (const RtcpSdesChunk& c : r.sdesChunks) {
    d += " " + std::to_string(c.ssrc);
    for (const RtcpSdesItem& i : c.items) d += ":" + std::to_string(i.type) + "=" + i.text.c_str();
  }
  d += " bye";
  for (uint32_t s : r.byeSsrcs) d += " " + std::to_string(s);
  // A missing reason prints as - and an empty one as two quotes, so the two stay distinguishable.
  d += r.byeReason.isNull() ? " -" : std::string(" '") + r.byeReason.get() + "'";
  d += " app " + std::to_string(r.appName) + "," + std::to_string(r.appValue) + " pr " +
       std::to_string(r.pauseResume) + "," + std::to_string(r.targetSsrc) + "," +
       std::to_string(r.pauseId) + "," + std::to_string(r.pausedParam) + " nack";
  for (uint16_t s : r.nackSeqs) d += " " + std::to_string(s);
  d += " fir";
  for (uint32_t s : r.firSsrcs) d += " " + std::to_string(s);
  d += " xr";
  for (const RtcpReader::XrBlock& b : r.xrBlocks)
    d += " " + std::to_string(b.blockType) + "," + std::to_string(b.subBlockCount) + "," +
         std::to_string(b.ntp) + "," + std::to_string(b.ssrc) + "," + std::to_string(b.lrr) + "," +
         std::to_string(b.dlrr);
  return d;
}

TEST(RtcpReaderTest, ARecordMadeFromAnEarlierOneKeepsNothingOfIt) {
  // The same packets in the opposite order: each record of the second
  // datagram is made from one that held another kind of packet.
  std::vector<int> ends;
  Bytes all = everyPacket(&ends);
  Bytes reversed;
  // Walks the packets from last to first and copies each whole; packet i runs from the end of
  // packet i - 1, or from 0, to its own end. The test in the condition comes before the decrement,
  // so the unsigned index stops at 0 without wrapping into the body.
  for (size_t i = ends.size(); i-- > 0;) {
    int start = i == 0 ? 0 : ends[i - 1];
    reversed.insert(reversed.end(), all.begin() + start, all.begin() + ends[i]);
  }
  Read reused(all);
  reused.reader.read(int(reversed.size()), reversed.data());
  // A new reader has no earlier records to build on, which makes its result the reference for the
  // reused one.
  Read fresh(reversed);
  ASSERT_TRUE(reused.valid());
  ASSERT_EQ(reused.size(), fresh.size());
  for (size_t i = 0; i < fresh.size(); i++) EXPECT_EQ(describe(reused[i]), describe(fresh[i])) << i;
}

// Both readers get the same bytes and must agree on validity: leaving out the items saves storing
// them, not checking their lengths. In the failing case the item claims 9 octets where two are
// left.
TEST(RtcpReaderTest, WithoutSdesItemsTheChunksAreStillChecked) {
  struct Case {
    const char* hex;
    bool valid;
  };
  const Case cases[] = {
      // Two chunks: CNAME "ab", then NAME "t" and TOOL "xy".
      {"82ca0006 00000007 01026162 00000000 00000009 02017406 02787900", true},
      // The second chunk's item runs past the packet's end.
      {"82ca0005 00000007 01026162 00000000 00000009 02097400", false},
  };
  for (const Case& c : cases) {
    Bytes b = hexBytes(c.hex);
    RtcpReader withItems;
    RtcpReader withoutItems(false);
    withItems.read(int(b.size()), b.data());
    withoutItems.read(int(b.size()), b.data());
    EXPECT_EQ(withoutItems.valid(), c.valid) << c.hex;
    EXPECT_EQ(withItems.valid(), c.valid) << c.hex;
    if (!c.valid) continue;
    ASSERT_EQ(withoutItems.records().size(), 1u);
    const std::vector<RtcpSdesChunk>& chunks = withoutItems.records()[0].sdesChunks;
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].ssrc, 7u);
    EXPECT_EQ(chunks[1].ssrc, 9u);
    EXPECT_TRUE(chunks[0].items.empty() && chunks[1].items.empty());
    EXPECT_EQ(withItems.records()[0].sdesChunks[1].items.size(), 2u);
  }
}

}  // namespace
}  // namespace rtp
