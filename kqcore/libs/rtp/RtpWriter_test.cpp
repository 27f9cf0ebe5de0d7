/*
 * Compares whole packets with their expected hex text, then probes the buffer sizes at which a
 * write turns from fitting to throwing. Each packet gets its own writer, because a writer appends
 * to what it has already written.
 */
#include "kqcore/libs/rtp/RtpWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/libs/rtp/RtcpTestBytes_test.h"

namespace rtp {
namespace {

// Type 0xff without marker must give 0x7f in the second byte; unmasked, its top bit would read as
// a marker.
TEST(RtpWriterTest, HeaderThenPayloadBigEndian) {
  const uint8_t payload[] = {0xaa, 0xbb, 0xcc};
  struct {
    const char* name;
    bool marker;
    int payloadType;
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    int payloadLength;
    const char* bytes;
  } cases[] = {
      {"plain", false, 96, 0x1234, 0x01020304, 0xdeadbeef, 3, "80601234 01020304 deadbeef aabbcc"},
      {"marker", true, 96, 1, 2, 3, 1, "80e00001 00000002 00000003 aa"},
      {"payload type kept to seven bits", false, 0xff, 0xffff, 0xffffffff, 0, 0,
       "807fffff ffffffff 00000000"},
      {"marker with type 0", true, 0, 0, 0, 1, 0, "80800000 00000000 00000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(64);
    RtpWriter w(buf.data(), int(buf.size()));
    // The cases share one payload array and use its first 3, 1 or 0 bytes.
    w.writePacket(c.marker, c.payloadType, c.seq, c.timestamp, c.ssrc, c.payloadLength, payload);
    EXPECT_EQ(w.length(), RtpWriter::kHeaderSize + c.payloadLength);
    EXPECT_EQ(hexText(buf.data(), size_t(w.length())), c.bytes);
  }
}

TEST(RtpWriterTest, BufferWithoutRoomThrows) {
  std::vector<uint8_t> payload(1489, 1);
  std::vector<uint8_t> buf(1500);
  RtpWriter fits(buf.data(), int(buf.size()));
  // 12 + 1488 fills the 1500 bytes exactly, so one payload byte more must throw.
  fits.writePacket(false, 96, 0, 0, 0, 1488, payload.data());
  EXPECT_EQ(fits.length(), 1500);
  RtpWriter over(buf.data(), int(buf.size()));
  EXPECT_THROW(over.writePacket(false, 96, 0, 0, 0, 1489, payload.data()), rdr::OutStreamFull);
  // One byte short of the header, which fails even with an empty payload.
  RtpWriter noHeader(buf.data(), 11);
  EXPECT_THROW(noHeader.writePacket(false, 96, 0, 0, 0, 0, payload.data()), rdr::OutStreamFull);
}

}  // namespace
}  // namespace rtp
