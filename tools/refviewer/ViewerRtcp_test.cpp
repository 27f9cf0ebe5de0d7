/*
 * Checks the RTCP writer and reader against packets spelled out byte by byte, without a socket or
 * a clock. One table pairs writer calls with the exact bytes expected, another lists datagrams
 * that readRtcp() must refuse. Between them, a compound is written and read back, and hand-made
 * server packets are compared field by field. The hand-made bytes matter because a round trip
 * alone would not notice a mistake that writer and reader share.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/refviewer/ViewerError.h"
#include "tools/refviewer/ViewerRtcp.h"

namespace refviewer {
namespace {

// Taking unsigned values lets numbers and character literals stand in one list. Each is cut to its
// low eight bits, and zeros are kept as ordinary bytes.
std::string rtcpBytes(std::initializer_list<unsigned> list) {
  std::string s;
  for (unsigned v : list) s += char(uint8_t(v));
  return s;
}

// Writer output byte for byte; the NACK case is the server's own reading
// example turned round (65535 and 100, 101, 103 across the wrap).
TEST(ViewerRtcp, WrittenPackets) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each case
    // carries its own arguments.
    void (*write)(ViewerRtcpWriter&);
    std::string bytes;
  } cases[] = {
      {"RR with a block",
       [](ViewerRtcpWriter& w) {
         RtcpReportBlock b;
         // In the order SSRC, fraction lost, cumulative lost, highest sequence number, jitter. The
         // -2 must appear as FF FF FE. The whole packet has 32 bytes, hence length 7.
         b.stats = {0xA1A2A3A4, 0x40, -2, 0x00010005, 0x21};
         b.lsr = 0x11223344;
         b.dlsr = 0x00008000;
         w.rr(0x01020304, {b});
       },
       rtcpBytes({0x81, 201, 0, 7, 1, 2, 3, 4,    0xA1, 0xA2, 0xA3, 0xA4, 0x40, 0xFF, 0xFF, 0xFE,
                  0,    1,   0, 5, 0, 0, 0, 0x21, 0x11, 0x22, 0x33, 0x44, 0,    0,    0x80, 0})},
      {"RR without blocks", [](ViewerRtcpWriter& w) { w.rr(5, {}); },
       rtcpBytes({0x80, 201, 0, 1, 0, 0, 0, 5})},
      {"NACK across the wrap",
       [](ViewerRtcpWriter& w) {
         // 65535 stands alone with an empty mask, because 100 is 101 numbers later across the
         // wrap. 101 and 103 then set bits 0 and 2 of the entry for 100, giving 5.
         w.nack(1, 2, {65535, 100, 101, 103});
       },
       rtcpBytes({0x81, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0, 0, 0, 100, 0, 5})},
      {"NACK with extended numbers, 16 apart and 17 apart",
       [](ViewerRtcpWriter& w) {
         // The low halves are 100, 116 and 133. 116 is 16 after the PID and takes the top mask
         // bit, 0x8000. 133 is 33 after the PID, as distances count from the PID and not from the
         // previous number, so it opens its own entry.
         w.nack(1, 2, {0x10064, 0x10074, 0x10085});
       },
       rtcpBytes({0x81, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 100, 0x80, 0, 0, 133, 0, 0})},
      {"NACK with a repeat",
       [](ViewerRtcpWriter& w) {
         // A distance of 0 has no bit in the mask, so the second 7 becomes an entry of its own.
         w.nack(1, 2, {7, 7});
       },
       rtcpBytes({0x81, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 7, 0, 0, 0, 7, 0, 0})},
      {"no NACK for nothing", [](ViewerRtcpWriter& w) { w.nack(1, 2, {}); }, ""},
      {"FIR", [](ViewerRtcpWriter& w) { w.fir(1, 0xC0C1C2C3, 9); },
       rtcpBytes({0x84, 206,  0,    4,    0,    0,    0, 1, 0xC0, 0xC1,
                  0xC2, 0xC3, 0xC0, 0xC1, 0xC2, 0xC3, 9, 0, 0,    0})},
      {"PAUSE", [](ViewerRtcpWriter& w) { w.pauseResume(1, 0xC0C1C2C3, PauseKind::Pause, 0x1234); },
       rtcpBytes(
           {0x89, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 0xC1, 0xC2, 0xC3, 0x00, 0, 0x12, 0x34})},
      {"RESUME",
       [](ViewerRtcpWriter& w) { w.pauseResume(1, 0xC0C1C2C3, PauseKind::Resume, 0xFFFF); },
       rtcpBytes(
           {0x89, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 0xC1, 0xC2, 0xC3, 0x10, 0, 0xFF, 0xFF})},
      {"SDES CNAME", [](ViewerRtcpWriter& w) { w.sdesCname(9, "viewer"); },
       rtcpBytes({0x81, 202, 0, 4, 0, 0, 0, 9, 1, 6, 'v', 'i', 'e', 'w', 'e', 'r', 0, 0, 0, 0})},
      {"SDES CNAME that fills its word", [](ViewerRtcpWriter& w) { w.sdesCname(9, "abcde"); },
       rtcpBytes({0x81, 202, 0, 3, 0, 0, 0, 9, 1, 5, 'a', 'b', 'c', 'd', 'e', 0})},
      {"BYE with a 5-byte reason", [](ViewerRtcpWriter& w) { w.bye(9, "leave"); },
       rtcpBytes({0x81, 203, 0, 3, 0, 0, 0, 9, 5, 'l', 'e', 'a', 'v', 'e', 0, 0})},
      {"BYE with a 3-byte reason", [](ViewerRtcpWriter& w) { w.bye(9, "bye"); },
       rtcpBytes({0x81, 203, 0, 2, 0, 0, 0, 9, 3, 'b', 'y', 'e'})},
      {"BYE without reason", [](ViewerRtcpWriter& w) { w.bye(9); },
       rtcpBytes({0x81, 203, 0, 1, 0, 0, 0, 9})},
  };
  for (const Case& c : cases) {
    // A fresh writer for each case, since packets pile up in its buffer.
    ViewerRtcpWriter w;
    c.write(w);
    EXPECT_EQ(w.bytes(), c.bytes) << c.what;
  }
}

TEST(ViewerRtcp, WriterRefusesWhatCannotBeWritten) {
  ViewerRtcpWriter w;
  // One block more than the five-bit count can hold; the CNAME below is likewise one byte over its
  // limit.
  EXPECT_THROW(w.rr(1, std::vector<RtcpReportBlock>(32)), ViewerError);
  EXPECT_THROW(w.sdesCname(1, std::string(256, 'x')), ViewerError);
  EXPECT_THROW(w.pauseResume(1, 2, PauseKind::Paused, 0), ViewerError);
  // The three refusals must come before the first byte is written. The size and offset checked
  // below also rely on this empty buffer.
  EXPECT_TRUE(w.bytes().empty());
  // A reason is cut to what its length octet counts.
  w.bye(1, std::string(300, 'r'));
  // Header and SSRC take 8 bytes; the length octet and 255 characters make 256, already whole
  // words, so no padding follows.
  EXPECT_EQ(w.bytes().size(), 8u + 256);
  // Offset 8 is the reason's length octet.
  EXPECT_EQ(uint8_t(w.bytes()[8]), 255);
}

// A compound is several writes; the reader gives them back one by one.
TEST(ViewerRtcp, CompoundRoundTrip) {
  ViewerRtcpWriter w;
  RtcpReportBlock b;
  // -8388608 is the lowest 24-bit value, sent as 80 00 00, so it comes back only if the reader
  // extends the sign. 0x2FFFF is sequence number 65535 with a cycle count of 2.
  b.stats = {0xAABBCCDD, 12, -8388608, 0x2FFFF, 77};
  w.rr(0x11223344, {b});
  w.sdesCname(0x11223344, "viewer");
  // "gone" and its length octet take 5 bytes, so three zeros follow that the reader has to
  // tolerate.
  w.bye(0x11223344, "gone");
  std::vector<RtcpPacket> p = readRtcp(w.bytes());
  // An assertion that stops the test, because the lines below index the packets.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].type, RtcpPacket::kRr);
  EXPECT_EQ(p[0].ssrc, 0x11223344u);
  ASSERT_EQ(p[0].blocks.size(), 1u);
  EXPECT_EQ(p[0].blocks[0].stats.cumulativeLost, -8388608);
  EXPECT_EQ(p[0].blocks[0].stats.extendedHighestSeq, 0x2FFFFu);
  EXPECT_EQ(p[0].blocks[0].stats.fractionLost, 12);
  EXPECT_EQ(p[0].blocks[0].stats.jitter, 77u);
  EXPECT_EQ(p[1].cname, "viewer");
  EXPECT_EQ(p[2].byeSsrcs, std::vector<uint32_t>{0x11223344});
  EXPECT_EQ(p[2].reason, "gone");
}

// What the server sends: an SR with SDES, the resume acknowledgement,
// PAUSED and REFUSED, an XR DLRR and a BYE.
TEST(ViewerRtcp, ServerPackets) {
  // Length 12 means 52 bytes: 4 of header, 24 from the SSRC to the octet count, and 24 for the one
  // report block.
  std::string sr = rtcpBytes({0x81, 200, 0, 12, 0, 0, 0, 7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                              0x07, 0x08, 0, 0, 0x10, 0, 0, 0, 0, 42, 0, 0, 0x12, 0x34,
                              // report block about the viewer, cumulative lost 0xFFFFFF
                              0, 0, 0, 9, 3, 0xFF, 0xFF, 0xFF, 0, 0, 0, 100, 0, 0, 0, 5, 0, 0, 0, 0,
                              0, 0, 0, 0});
  // The chunk has 4 + 2 + 16 bytes before its zeros. The first zero ends the item list, the second
  // fills the chunk up to 24.
  std::string sdes =
      rtcpBytes({0x81, 202, 0,   6,   0,   0,   0,   7,   1,   16,  'a', 'b', 'c', 'd',
                 'e',  'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 0,   0});
  std::vector<RtcpPacket> p = readRtcp(sr + sdes);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].type, RtcpPacket::kSr);
  EXPECT_EQ(p[0].ssrc, 7u);
  EXPECT_EQ(p[0].ntp, 0x0102030405060708u);
  EXPECT_EQ(p[0].rtpTimestamp, 0x1000u);
  EXPECT_EQ(p[0].packetCount, 42u);
  EXPECT_EQ(p[0].octetCount, 0x1234u);
  ASSERT_EQ(p[0].blocks.size(), 1u);
  // The three FF octets in the block must read as -1, not as 16777215.
  EXPECT_EQ(p[0].blocks[0].stats.cumulativeLost, -1);
  EXPECT_EQ(p[0].blocks[0].stats.fractionLost, 3);
  EXPECT_EQ(p[1].type, RtcpPacket::kSdes);
  EXPECT_EQ(p[1].ssrc, 7u);
  EXPECT_EQ(p[1].cname, "abcdefghijklmnop");

  // The PauseID follows the four name bytes; the last two bytes are read and dropped.
  p = readRtcp(rtcpBytes({0x80, 204, 0, 3, 0, 0, 0, 7, 0x52, 0x46, 0x42, 0x36, 0xAB, 0xCD, 0, 0}));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].isResumeAck());
  EXPECT_EQ(p[0].ssrc, 7u);
  EXPECT_EQ(p[0].pauseId, 0xABCD);

  p = readRtcp(
      rtcpBytes({0x89, 205, 0, 5, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 7, 0x20, 1, 0, 3, 0, 1, 0, 2}) +
      rtcpBytes({0x89, 205, 0, 4, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 7, 0x30, 0, 0, 4}));
  // The high nibble of 0x20 and 0x30 tells PAUSED from REFUSED. Only PAUSED announces an extra
  // word, its sequence number 0x10002.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].pauseKind, PauseKind::Paused);
  EXPECT_EQ(p[0].targetSsrc, 7u);
  EXPECT_EQ(p[0].pauseId, 3);
  EXPECT_EQ(p[0].pausedSeq, 0x10002u);
  EXPECT_EQ(p[1].pauseKind, PauseKind::Refused);
  EXPECT_EQ(p[1].pauseId, 4);

  // DLRR with two sub-blocks: the first one counts.
  p = readRtcp(rtcpBytes({0x80, 207, 0, 8, 0, 0, 0, 7, 5, 0, 0, 6, 0, 0, 0, 9, 0, 0,
                          0,    1,   0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 4}));
  // The block counts 6 words: three are kept and the second sub-block's three are skipped.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].dlrrSsrc, 9u);
  EXPECT_EQ(p[0].lrr, 1u);
  EXPECT_EQ(p[0].dlrr, 2u);

  // Padding: the last octet counts it; the packet is read without it.
  p = readRtcp(rtcpBytes({0xA1, 203, 0, 2, 0, 0, 0, 7, 0, 0, 0, 4}));
  // 0xA1 is version 2 with the padding bit and a count of 1. Twelve bytes less four of padding
  // leave the header and one SSRC.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].byeSsrcs, std::vector<uint32_t>{7});
  EXPECT_TRUE(p[0].reason.empty());
}

TEST(ViewerRtcp, DatagramsTheServerNeverSends) {
  // Valid by itself, it goes in front of a fault in two cases to show that a good first packet
  // does not save the datagram.
  std::string bye = rtcpBytes({0x81, 203, 0, 1, 0, 0, 0, 7});
  struct Case {
    const char* what;
    std::string datagram;
  } cases[] = {
      {"empty", ""},
      {"header cut", bye + rtcpBytes({0x81, 203})},
      {"packet past the datagram", rtcpBytes({0x81, 203, 0, 2, 0, 0, 0, 7})},
      {"version 1", rtcpBytes({0x41, 203, 0, 1, 0, 0, 0, 7})},
      {"padding count 0", rtcpBytes({0xA1, 203, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0})},
      {"padding of the whole body", rtcpBytes({0xA1, 203, 0, 2, 0, 0, 0, 7, 0, 0, 0, 8})},
      {"SR shorter than its blocks", rtcpBytes({0x81, 200, 0, 6, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0,
                                                0,    0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"APP of another name",
       rtcpBytes({0x80, 204, 0, 3, 0, 0, 0, 7, 'R', 'F', 'B', '5', 0, 1, 0, 0})},
      {"APP of subtype 1",
       rtcpBytes({0x81, 204, 0, 3, 0, 0, 0, 7, 'R', 'F', 'B', '6', 0, 1, 0, 0})},
      {"NACK from the server", rtcpBytes({0x81, 205, 0, 3, 0, 0, 0, 7, 0, 0, 0, 9, 0, 1, 0, 0})},
      {"PAUSE from the server",
       rtcpBytes({0x89, 205, 0, 4, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9, 0x00, 0, 0, 1})},
      {"PAUSED with a media SSRC",
       rtcpBytes({0x89, 205, 0, 5, 0, 0, 0, 7, 0, 0, 0, 7, 0, 0, 0, 7, 0x20, 1, 0, 3, 0, 0, 0, 1})},
      {"PAUSED without its number",
       rtcpBytes({0x89, 205, 0, 4, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 7, 0x20, 0, 0, 3})},
      {"FIR from the server",
       rtcpBytes({0x84, 206, 0, 4, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 9, 1, 0, 0, 0})},
      {"XR receiver reference time",
       rtcpBytes({0x80, 207, 0, 4, 0, 0, 0, 7, 4, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2})},
      {"XR DLRR of 4 words",
       rtcpBytes({0x80, 207, 0, 5, 0, 0, 0, 7, 5, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2})},
      {"packet type 199", rtcpBytes({0x80, 199, 0, 1, 0, 0, 0, 7})},
      {"good packet, then a bad one", bye + rtcpBytes({0x80, 208, 0, 1, 0, 0, 0, 7})},
  };
  // Only the exception type is checked, not which rule refused the datagram. A new case should
  // therefore be valid apart from the one fault it names, or another check may let it pass
  // unnoticed.
  for (const Case& c : cases) EXPECT_THROW(readRtcp(c.datagram), ViewerError) << c.what;
}

}  // namespace
}  // namespace refviewer
