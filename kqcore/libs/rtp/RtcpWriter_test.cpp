/*
 * Checks the RTCP writer from three sides: the exact bytes of its packets, the input it refuses,
 * and what the reader makes of its output. The byte tests run a lambda on a writer over a local
 * buffer and compare the hex text of the written part, grouped in 32-bit words. The read-back
 * tests hand the same buffer to RtcpReader, so a change of format has to be made on both sides.
 * The last test covers ntpFromTime, which turns time units into 64-bit NTP values.
 */
#include "kqcore/libs/rtp/RtcpWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rtp/RtcpReader.h"
#include "kqcore/libs/rtp/RtcpTestBytes_test.h"

namespace rtp {
namespace {

// The text covers the first length() bytes, so a packet that is too long or too short fails the
// comparison just as a wrong byte does.
std::string written(const std::function<void(RtcpWriter&)>& write, int size = 1500) {
  std::vector<uint8_t> buf(size);
  RtcpWriter w(buf.data(), size);
  write(w);
  return hexText(buf.data(), size_t(w.length()));
}

TEST(RtcpWriterTest, GoldenBytes) {
  RtcpReportBlock blocks[2] = {testBlock(), testBlock()};
  // 9000000 is above 0x7fffff (8388607), the top of a signed 24-bit field, so the second RR block
  // shows 007fffff: fraction 0, then the clamped count.
  blocks[1].cumulativeLost = 9000000;  // beyond 24 bits: the largest value goes out
  blocks[1].fractionLost = 0;
  // The items of the first chunk take 4 + 3 = 7 bytes, so a single zero octet both ends the list
  // and fills the word. The second chunk has no items and still gets a whole zero word behind its
  // SSRC.
  RtcpSdesChunk chunks[2];
  chunks[0].ssrc = 1;
  chunks[0].items.push_back({1, plat::String("ab")});
  chunks[0].items.push_back({6, plat::String("t")});
  chunks[1].ssrc = 2;
  // The low half of a packet's first word is its length in 32-bit words minus one. The SR has 7
  // fixed words and 6 for its block, 13 in all, hence 000c.
  struct {
    const char* name;
    std::function<void(RtcpWriter&)> write;
    const char* bytes;
  } cases[] = {
      {"SR with one block",
       [&](RtcpWriter& w) { w.writeSr(0x01020304, 0x1122334455667788, 9, 10, 11, 1, blocks); },
       "81c8000c 01020304 11223344 55667788 00000009 0000000a 0000000b "
       "0a0b0c0d 40ffffff 00010203 00000007 11112222 00018000"},
      {"RR with two blocks", [&](RtcpWriter& w) { w.writeRr(5, 2, blocks); },
       "82c9000d 00000005 0a0b0c0d 40ffffff 00010203 00000007 11112222 00018000 "
       "0a0b0c0d 007fffff 00010203 00000007 11112222 00018000"},
      {"RR without blocks", [&](RtcpWriter& w) { w.writeRr(5, 0, nullptr); }, "80c90001 00000005"},
      {"SDES CNAME", [](RtcpWriter& w) { w.writeSdesCname(0xdeadbeef, "abc"); },
       "81ca0003 deadbeef 01036162 63000000"},
      {"SDES CNAME filling its word", [](RtcpWriter& w) { w.writeSdesCname(1, "a"); },
       "81ca0002 00000001 01016100"},
      {"SDES two chunks", [&](RtcpWriter& w) { w.writeSdes(2, chunks); },
       "82ca0005 00000001 01026162 06017400 00000002 00000000"},
      {"BYE without reason", [](RtcpWriter& w) { w.writeBye(7, nullptr); }, "81cb0001 00000007"},
      {"BYE with 5-byte reason", [](RtcpWriter& w) { w.writeBye(7, "hello"); },
       "81cb0003 00000007 0568656c 6c6f0000"},
      {"BYE with 3-byte reason", [](RtcpWriter& w) { w.writeBye(7, "bye"); },
       "81cb0002 00000007 03627965"},
      {"BYE with empty reason", [](RtcpWriter& w) { w.writeBye(7, ""); },
       "81cb0002 00000007 00000000"},
      {"XR receiver reference time", [](RtcpWriter& w) { w.writeXrRrtr(3, 0x0102030405060708); },
       "80cf0004 00000003 04000002 01020304 05060708"},
      {"XR DLRR", [](RtcpWriter& w) { w.writeXrDlrr(3, 4, 0x55556666, 0x00020000); },
       "80cf0005 00000003 05000003 00000004 55556666 00020000"},
      {"PAUSE", [](RtcpWriter& w) { w.writePauseResume(1, 2, RtcpReader::PAUSE, 0x1234, 99); },
       "89cd0004 00000001 00000000 00000002 00001234"},
      {"PAUSED",
       [](RtcpWriter& w) { w.writePauseResume(2, 2, RtcpReader::PAUSED, 0x1234, 0xabcdef01); },
       "89cd0005 00000002 00000000 00000002 20011234 abcdef01"},
      {"PAUSE_REFUSED", [](RtcpWriter& w) { w.writePauseResume(2, 2, RtcpReader::REFUSED, 7, 0); },
       "89cd0004 00000002 00000000 00000002 30000007"},
      {"resume acknowledgement", [](RtcpWriter& w) { w.writeResumeAck(9, 0xbeef); },
       "80cc0003 00000009 52464236 beef0000"},
      {"NACK",
       [](RtcpWriter& w) {
         // 100 lies 101 steps after 65535, beyond the 16 a mask reaches, so 65535 goes out alone.
         // 101 and 103 are 1 and 3 after 100 and set bits 0 and 2, which gives 0064 0005.
         const uint16_t seqs[] = {65535, 100, 101, 103};
         EXPECT_EQ(w.writeNack(1, 2, 4, seqs), 4);
       },
       "81cd0004 00000001 00000002 ffff0000 00640005"},
      {"compound",
       [&](RtcpWriter& w) {
         // Two packets in one buffer: each header has to count its own body only, 1 for the RR and
         // 4 for the XR.
         w.writeRr(5, 0, nullptr);
         w.writeXrRrtr(5, 1);
       },
       "80c90001 00000005 80cf0004 00000005 04000002 00000000 00000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.write), c.bytes) << c.name;
}

// An entry is a first number and a 16-bit mask whose bit n stands for the number n + 1 later. For
// 10, 11, 26 the distances 1 and 16 set bits 0 and 15: 000a 8001.
TEST(RtcpWriterTest, NackEntries) {
  struct {
    const char* name;
    std::vector<uint16_t> seqs;
    int size;
    int consumed;
    const char* fci;
  } cases[] = {
      {"distances 1 to 16 fold", {10, 11, 26}, 1500, 3, "000a8001"},
      {"distance 17 starts an entry", {10, 27}, 1500, 2, "000a0000 001b0000"},
      {"a repeat starts an entry", {10, 10, 11}, 1500, 3, "000a0000 000a0001"},
      {"folding across the wrap", {65534, 65535, 0, 1}, 1500, 4, "fffe0007"},
      {"as many entries as fit", {1, 100, 200}, 20, 2, "00010000 00640000"},
  };
  for (const auto& c : cases) {
    // Exactly c.size bytes, as the last case depends on it: 20 bytes hold the 12 fixed ones and
    // two entries of 4, so the third number is not sent and 2 is returned.
    std::vector<uint8_t> buf(c.size);
    RtcpWriter w(buf.data(), c.size);
    EXPECT_EQ(w.writeNack(1, 2, int(c.seqs.size()), c.seqs.data()), c.consumed) << c.name;
    // This must stop the test: below 12 bytes the next line's length would be negative and turn
    // into a huge size_t.
    ASSERT_GE(w.length(), 12) << c.name;
    EXPECT_EQ(hexText(buf.data() + 12, size_t(w.length() - 12)), c.fci) << c.name;
    // The length field covers the entries written.
    EXPECT_EQ(buf[3], (w.length() - 4) / 4) << c.name;
  }
}

TEST(RtcpWriterTest, NackWritesNothingWithoutRoomOrNumbers) {
  const uint16_t seqs[] = {1};
  // The smallest NACK takes 12 fixed bytes and one 4-byte entry, 16 in all, so this buffer is one
  // byte short.
  uint8_t buf[15];
  RtcpWriter small(buf, sizeof buf);
  EXPECT_EQ(small.writeNack(1, 2, 1, seqs), 0);
  EXPECT_EQ(small.length(), 0);
  uint8_t big[64];
  RtcpWriter none(big, sizeof big);
  EXPECT_EQ(none.writeNack(1, 2, 0, seqs), 0);
  EXPECT_EQ(none.length(), 0);
}

TEST(RtcpWriterTest, Refusals) {
  std::vector<RtcpSdesChunk> chunks(32);
  RtcpReportBlock blocks[32] = {};
  std::string longText(256, 'x');
  struct {
    const char* name;
    std::function<void(RtcpWriter&)> write;
    const char* error;
  } cases[] = {
      {"32 SDES chunks", [&](RtcpWriter& w) { w.writeSdes(32, chunks.data()); },
       "SDES SSRC/CSRC chunk maximum exceeded"},
      {"256-byte SDES item", [&](RtcpWriter& w) { w.writeSdesCname(1, longText.c_str()); },
       "SDES item data length exceeded"},
      {"32 SR blocks", [&](RtcpWriter& w) { w.writeSr(1, 0, 0, 0, 0, 32, blocks); },
       "RTCP report block maximum exceeded"},
      {"32 RR blocks", [&](RtcpWriter& w) { w.writeRr(1, 32, blocks); },
       "RTCP report block maximum exceeded"},
      {"full buffer", [](RtcpWriter& w) { w.writeXrRrtr(1, 2); }, "OutStream full"},
  };
  for (const auto& c : cases) {
    uint8_t buf[16];
    RtcpWriter w(buf, sizeof buf);
    try {
      c.write(w);
      ADD_FAILURE() << c.name << " written";
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.error) << c.name;
    }
    // The limits are checked before the first byte goes out, so the writer must still be empty.
    // The full buffer is left out because the 20-byte XR packet meets the end of its 16 bytes
    // during the write.
    if (std::string(c.error) != "OutStream full") {
      EXPECT_EQ(w.length(), 0) << c.name;
    }
  }
  // The largest ones still go out.
  std::vector<uint8_t> buf(2000);
  RtcpWriter w(buf.data(), int(buf.size()));
  w.writeSdes(31, chunks.data());
  // Skipping one character leaves 255, the most a one-byte length can state. The BYE below gets
  // all 256 and is cut, not refused.
  w.writeSdesCname(1, longText.c_str() + 1);
  w.writeRr(1, 31, blocks);
  w.writeBye(1, longText.c_str());
  RtcpReader r;
  r.read(w.length(), buf.data());
  // The records are indexed below in the order of the four writes, which makes sense only for a
  // valid compound.
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(r.records()[0].sdesChunks.size(), 31u);
  EXPECT_EQ(r.records()[1].sdesChunks[0].items[0].text.length(), 255);
  EXPECT_EQ(r.records()[2].reportBlocks.size(), 31u);
  EXPECT_EQ(r.records()[3].byeReason.length(), 255);
}

TEST(RtcpWriterTest, ByeWithoutReasonReadsBack) {
  // The last octet is the SSRC's: with the padding bit set it would be taken
  // for a padding count.
  for (uint32_t ssrc : {0x105u, 0x1u, 0xffffffffu}) {
    // Eight bytes are just the header and the SSRC, so even one octet written for the missing
    // reason would throw.
    uint8_t buf[8];
    RtcpWriter w(buf, sizeof buf);
    w.writeBye(ssrc, nullptr);
    RtcpReader r;
    r.read(w.length(), buf);
    ASSERT_TRUE(r.valid()) << ssrc;
    EXPECT_EQ(r.records()[0].byeSsrcs, std::vector<uint32_t>{ssrc});
    EXPECT_TRUE(r.records()[0].byeReason.isNull());
  }
}

TEST(RtcpNtpTest, MonotonicTimeAsNtp) {
  EXPECT_EQ(ntpFromTime(0), 0u);
  // One second is 2^32 - 1 units of 2^-32 s: the scale is (2^32 - 1) / 10^7.
  EXPECT_EQ(ntpFromTime(plat::kTimeUnitsPerSec), 0xffffffffu);
  // Half a second gives 2147483647.5 units, rounded down.
  EXPECT_EQ(ntpFromTime(5000000), 0x7fffffffu);
  // Time multiplied by the scale is here about 4.3 * 10^21, more than 64 bits hold, so a
  // conversion that multiplies plainly in 64 bits fails this line.
  EXPECT_EQ(ntpFromTime(plat::kTimeUnitsPerSec * 100000), 100000 * 0xffffffffull);
  // 2^32 seconds give 2^64 - 2^32, which still fits. The two seconds more in the last case give
  // 2^64 + 2^32 - 2, which does not.
  EXPECT_EQ(ntpFromTime(plat::kTimeUnitsPerSec * 4294967296LL), 0xffffffff00000000u);
  // Seconds beyond 32 bits saturate.
  EXPECT_EQ(ntpFromTime(plat::kTimeUnitsPerSec * 4294967298LL), ~uint64_t(0));
}

}  // namespace
}  // namespace rtp
