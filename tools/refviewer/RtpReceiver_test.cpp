#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/refviewer/RtpReceiver.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {
namespace {

// A 12-byte RTP header for the server's stream (payload type 96) and a
// payload.
std::string rtpPacket(uint16_t seq, uint32_t ts = 0, uint32_t ssrc = 0xAABBCCDD,
                      const std::string& payload = "xy") {
  std::string p;
  for (unsigned v : {0x80u, 0x60u | 0x80u, unsigned(seq >> 8), unsigned(seq & 0xFF)}) p += char(v);
  for (uint32_t w : {ts, ssrc})
    for (int s = 24; s >= 0; s -= 8) p += char(uint8_t(w >> s));
  return p + payload;
}

TEST(RtpReceiver, HeaderFields) {
  RtpHeader h = RtpHeader::parse(rtpPacket(0x1234, 0x01020304, 0x0A0B0C0D, "payload"));
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.payloadType, 96);
  EXPECT_EQ(h.seq, 0x1234);
  EXPECT_EQ(h.timestamp, 0x01020304u);
  EXPECT_EQ(h.ssrc, 0x0A0B0C0Du);
  EXPECT_EQ(h.payloadOffset, 12u);
  EXPECT_EQ(h.payloadLength, 7u);

  // Two CSRCs, a one-word extension and three octets of padding: the
  // payload lies between them.
  std::string p = rtpPacket(1, 0, 5, "");
  p[0] = char(0x80 | 0x20 | 0x10 | 2);
  p += std::string("\0\0\0\1\0\0\0\2", 8);
  p += std::string("\xBE\xDE\0\1abcd", 8);
  p += "PAYLOAD";
  p += std::string("\0\0\3", 3);
  h = RtpHeader::parse(p);
  EXPECT_EQ(h.csrcs, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(h.payloadOffset, 12u + 8 + 8);
  EXPECT_EQ(p.substr(h.payloadOffset, h.payloadLength), "PAYLOAD");
}

TEST(RtpReceiver, HeadersThatAreNoRtp) {
  struct Case {
    const char* what;
    std::string datagram;
  } cases[] = {
      {"short", rtpPacket(1).substr(0, 11)},
      {"version 1",
       [] {
         std::string p = rtpPacket(1);
         p[0] = char(0x40);
         return p;
       }()},
      {"SSRC 0", rtpPacket(1, 0, 0)},
      {"CSRC list past the end",
       [] {
         std::string p = rtpPacket(1);
         p[0] = char(0x83);
         return p;
       }()},
      {"extension past the end",
       [] {
         std::string p = rtpPacket(1, 0, 5, std::string("\xBE\xDE\0\2abcd", 8));
         p[0] = char(0x90);
         return p;
       }()},
      {"padding count 0",
       [] {
         std::string p = rtpPacket(1, 0, 5, std::string("ab\0", 3));
         p[0] = char(0xA0);
         return p;
       }()},
      {"padding into the header",
       [] {
         std::string p = rtpPacket(1, 0, 5, "ab\x04");
         p[0] = char(0xA0);
         return p;
       }()},
  };
  for (const Case& c : cases) EXPECT_THROW(RtpHeader::parse(c.datagram), ViewerError) << c.what;
  // Padding that takes the whole payload leaves it empty.
  std::string p = rtpPacket(1, 0, 5, "ab\x03");
  p[0] = char(0xA0);
  EXPECT_EQ(RtpHeader::parse(p).payloadLength, 0u);
}

TEST(RtpReceiver, TellsRtcpFromRtp) {
  EXPECT_FALSE(isRtcp(rtpPacket(1)));
  for (unsigned type : {194u, 200u, 201u, 223u})
    EXPECT_TRUE(isRtcp(std::string({char(0x80), char(type), 0, 1}))) << type;
  for (unsigned type : {193u, 224u, 96u})
    EXPECT_FALSE(isRtcp(std::string({char(0x80), char(type), 0, 1}))) << type;
  EXPECT_FALSE(isRtcp(std::string("\x80\xC8\0", 3)));
}

void feed(RtpReceiver& rx, std::initializer_list<int> seqs, uint32_t ssrc = 0xAABBCCDD) {
  for (int s : seqs) rx.received(RtpHeader::parse(rtpPacket(uint16_t(s), 0, ssrc)), 0);
}

// Sequence tracking: extended highest number across the wrap, loss as
// expected minus received (late packets and duplicates included), the
// fraction of the interval, and the numbers still missing.
TEST(RtpReceiver, SequenceLossAndMissing) {
  struct Case {
    const char* what;
    std::vector<int> seqs;
    uint32_t extendedHighest;
    int32_t lost;
    uint8_t fraction;
    std::vector<uint32_t> missing;
  } cases[] = {
      {"in order", {10, 11, 12}, 12, 0, 0, {}},
      {"gap", {10, 11, 14}, 14, 2, 2 * 256 / 5, {12, 13}},
      {"gap filled late", {10, 11, 14, 12}, 14, 1, 256 / 5, {13}},
      {"across the wrap", {65534, 65535, 0, 2}, 65536 + 2, 1, 51, {65536 + 1}},
      {"first packet 0", {0, 1}, 1, 0, 0, {}},
      {"duplicate", {10, 11, 11, 12}, 12, -1, 0, {}},
      {"unconfirmed jump is dropped", {10, 11, 9000, 12}, 12, 0, 0, {}},
      {"confirmed jump restarts", {10, 11, 9000, 9001, 9002}, 9002, 0, 0, {}},
      {"very late is dropped", {1000, 1001, 200}, 1001, 0, 0, {}},
  };
  for (const Case& c : cases) {
    RtpReceiver rx;
    for (int s : c.seqs) feed(rx, {s});
    EXPECT_EQ(rx.missing(0xAABBCCDD), c.missing) << c.what;
    RtpReport r = rx.report(0xAABBCCDD);
    EXPECT_EQ(r.ssrc, 0xAABBCCDDu);
    EXPECT_EQ(r.extendedHighestSeq, c.extendedHighest) << c.what;
    EXPECT_EQ(r.cumulativeLost, c.lost) << c.what;
    EXPECT_EQ(r.fractionLost, c.fraction) << c.what;
  }
}

// The fraction covers the packets since the last report; the cumulative
// count does not restart.
TEST(RtpReceiver, FractionLostIsPerInterval) {
  RtpReceiver rx;
  feed(rx, {1, 2, 5});
  EXPECT_EQ(rx.report(0xAABBCCDD).fractionLost, 2 * 256 / 5);
  feed(rx, {6, 7, 8, 9});
  RtpReport r = rx.report(0xAABBCCDD);
  EXPECT_EQ(r.fractionLost, 0);
  EXPECT_EQ(r.cumulativeLost, 2);
  // Late arrivals in the next interval are more received than expected:
  // no negative fraction.
  feed(rx, {3, 4});
  r = rx.report(0xAABBCCDD);
  EXPECT_EQ(r.fractionLost, 0);
  EXPECT_EQ(r.cumulativeLost, 0);
  // A source never heard of reports nothing.
  EXPECT_EQ(rx.report(7).extendedHighestSeq, 0u);
  EXPECT_TRUE(rx.missing(7).empty());
}

// Each sender is tracked on its own; a BYE forgets one.
TEST(RtpReceiver, SendersAreSeparate) {
  RtpReceiver rx;
  feed(rx, {1, 3}, 100);
  feed(rx, {50, 51}, 200);
  EXPECT_EQ(rx.missing(100), std::vector<uint32_t>{2});
  EXPECT_TRUE(rx.missing(200).empty());
  EXPECT_EQ(rx.report(200).extendedHighestSeq, 51u);
  rx.forget(100);
  EXPECT_FALSE(rx.knows(100));
  EXPECT_TRUE(rx.knows(200));
}

// Given up numbers are not asked for again, and what falls out of the
// window is given up by itself.
TEST(RtpReceiver, MissingNumbersAreGivenUp) {
  RtpReceiver rx;
  feed(rx, {1, 5, 9});
  rx.giveUp(0xAABBCCDD, 6);
  EXPECT_EQ(rx.missing(0xAABBCCDD), (std::vector<uint32_t>{7, 8}));
  feed(rx, {2000, 3000, 4000});
  std::vector<uint32_t> m = rx.missing(0xAABBCCDD);
  ASSERT_FALSE(m.empty());
  EXPECT_GT(m.front(), 4000u - RtpReceiver::kMaxDropout);
  EXPECT_EQ(m.back(), 3999u);
}

// RFC 3550 A.8: J += (|D| - J) / 16, reported as a whole number of clock
// units.
TEST(RtpReceiver, InterarrivalJitter) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> tsAndArrival;
    uint32_t jitter;
  } cases[] = {
      {"steady", {{0, 500}, {1000, 1500}, {2000, 2500}}, 0},
      {"one late packet", {{0, 500}, {1000, 1660}}, 10},
      {"late then on time", {{0, 500}, {1000, 1660}, {2000, 2500}}, 19},
      {"early packet", {{0, 500}, {1000, 1340}}, 10},
      {"timestamps across the wrap", {{0xFFFFFF00u, 500}, {0x100u, 1012}}, 0},
  };
  for (const Case& c : cases) {
    RtpReceiver rx;
    uint16_t seq = 1;
    for (auto [ts, arrival] : c.tsAndArrival)
      rx.received(RtpHeader::parse(rtpPacket(seq++, ts)), arrival);
    EXPECT_EQ(rx.report(0xAABBCCDD).jitter, c.jitter) << c.what;
  }
}

}  // namespace
}  // namespace refviewer
