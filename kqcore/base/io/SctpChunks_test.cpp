/*
 * Checks the SCTP chunk code against byte strings written out in hex. Writer tests run a writer
 * into a packet and compare the bytes it appended; reader tests turn hex into a chunk view and
 * check the verdict, then the decoded fields where the chunk is accepted. The cookie tests chain
 * both directions, writing a cookie and reading it back under changed bytes, keys, times, tags and
 * bindings. Most tests are tables of named cases, with the case name or input printed on failure.
 * Expected lengths, paddings and limits are literal numbers, so a change to the wire format has to
 * be made here as well.
 */
#include "kqcore/base/io/SctpChunks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace io {
namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are dropped before the digits are paired, so test strings may group bytes by field. A
// last digit without a partner is ignored, and a pair that does not start with a hex digit makes
// stoi throw.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// `skip` zero bytes stand for what is already in the packet, such as the 12-byte common header.
// Writers that take a target size measure the whole packet, so the offset changes their output;
// the result leaves the skipped bytes out.
Bytes written(const std::function<void(rdr::OutStream&)>& write, int skip = 0) {
  SctpPacketWriter w(1500);
  for (int i = 0; i < skip; i++) w.writeU8(0);
  write(w);
  return Bytes(w.data() + skip, w.data() + w.length());
}

// The length comes from the chunk's own length field, not from the vector, so a test can state a
// length that excludes padding. The view borrows the bytes: with `view(hex(...))` they live only
// until the end of that full expression, and pointers a reader took from them must not be followed
// later.
SctpChunkView view(const Bytes& b) {
  return {b.size() >= 4 ? (b[2] << 8 | b[3]) : int(b.size()), b.data()};
}

TEST(SctpChunkWritersTest, GoldenVectors) {
  // Ranges are half open. Against a cumulative TSN of 100, {102, 104} becomes the inclusive block
  // 2 to 3 and {106, 107} becomes 6 to 6. The third range must not appear, because the SACK case
  // asks for two blocks.
  TsnRangeList ranges;
  ranges.push_back({102, 104});
  ranges.push_back({106, 107});
  ranges.push_back({200, 201});
  // A 5-byte chunk, so the ERROR case shows both lengths without padding: the cause is 4 + 5 = 9,
  // the chunk 4 + 9 = 13 (0x0d), and three zeros follow.
  Bytes unknown = hex("0f000005 ff");
  struct Case {
    const char* name;
    std::function<void(rdr::OutStream&)> write;
    // The length field leaves padding out: DATA with "abc" says 0x13 = 16 + 3 and is followed by
    // one zero byte. In the unordered case the SSN goes out as 0 although 7 was passed in.
    const char* expected;
  } cases[] = {
      {"header", [](auto& os) { writeCommonHeader(os, 0x1234, 0x5678, 0xdeadbeef); },
       "1234 5678 deadbeef 00000000"},
      {"data", [](auto& os) { writeDataChunk(os, false, true, 0x01020304, 0, 7, "abc", 3); },
       "000b0013 01020304 0000 0007 00000000 616263 00"},
      {"data unordered", [](auto& os) { writeDataChunk(os, true, false, 9, 2, 7, "abcd", 4); },
       "00070014 00000009 0002 0000 00000000 61626364"},
      {"init", [](auto& os) { writeInitChunk(os, 0x11223344, 0x800000, 1, 1, 0x55667788, 0); },
       "01000014 11223344 00800000 0001 0001 55667788"},
      {"init ack", [](auto& os) { writeInitAckChunk(os, 1, 0x1000, 1, 1, 2, "xyz", 3); },
       "0200001b 00000001 00001000 0001 0001 00000002 0007 0007 78797a 00"},
      {"sack", [&](auto& os) { writeSackChunk(os, 100, 5000, ranges, 2); },
       "03000018 00000064 00001388 0002 0000 0002 0003 0006 0006"},
      {"heartbeat", [](auto& os) { writeHeartbeatChunk(os, "ab", 2); },
       "0400000a 0001 0006 6162 0000"},
      {"heartbeat ack", [](auto& os) { writeHeartbeatAckChunk(os, "ab", 2); },
       "0500000a 0001 0006 6162 0000"},
      {"abort", [](auto& os) { writeAbortChunk(os, "bye"); }, "0600000b 000c 0007 627965 00"},
      {"shutdown", [](auto& os) { writeShutdownChunk(os, 0x0a0b0c0d); }, "07000008 0a0b0c0d"},
      {"shutdown ack", [](auto& os) { writeShutdownAckChunk(os); }, "08000004"},
      {"cookie ack", [](auto& os) { writeCookieAckChunk(os); }, "0b000004"},
      {"shutdown complete", [](auto& os) { writeShutdownCompleteChunk(os); }, "0e000004"},
      {"cookie echo", [](auto& os) { writeCookieEchoChunk(os, "12345", 5); },
       "0a000009 3132333435 000000"},
      {"error cookie", [](auto& os) { writeErrorCookieWhileShuttingDown(os); },
       "09000008 000a 0004"},
      {"error unrecognized", [&](auto& os) { writeErrorUnrecognizedChunk(os, view(unknown)); },
       "0900000d 0006 0009 0f000005ff 000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.write), hex(c.expected)) << c.name;
}

TEST(SctpChunkWritersTest, PaddingFillsThePacket) {
  // The target of 1200 includes the 12 skipped bytes, which leaves 1188 for the chunk. The fixed
  // INIT part takes 20 of them and the PAD parameter the other 1168 (0x0490), its own 4-byte
  // header included.
  Bytes init = written([](auto& os) { writeInitChunk(os, 1, 0x10000, 1, 1, 5, 1200); }, 12);
  ASSERT_EQ(init.size(), 1188u);
  EXPECT_EQ(view(init).length, 1188);
  EXPECT_EQ(Bytes(init.begin() + 20, init.begin() + 24), hex("8005 0490"));  // PAD of 1168
  SctpInit parsed;
  // The padding must not stop a receiver: the reader has to accept an INIT that carries the PAD
  // parameter.
  EXPECT_TRUE(readInitChunk(view(init), parsed));

  // Exactly 24: a PAD parameter with no value.
  EXPECT_EQ(written([](auto& os) { writeInitChunk(os, 1, 0x10000, 1, 1, 5, 36); }, 12).size(), 24u);

  // With 32 bytes already in the packet, the PAD chunk covers 1200 - 32 = 1168 bytes, header
  // included.
  Bytes pad = written([](auto& os) { writePadChunk(os, 1200); }, 32);
  EXPECT_EQ(pad.size(), 1168u);
  EXPECT_EQ(view(pad).length, 1168);
  // At the target nothing is written. One byte short of it, the smallest chunk of 4 bytes goes
  // out, so the packet ends at 36 and passes the target of 33.
  EXPECT_EQ(written([](auto& os) { writePadChunk(os, 32); }, 32).size(), 0u);
  EXPECT_EQ(written([](auto& os) { writePadChunk(os, 33); }, 32), hex("84000004"));

  // An unrecognised chunk that does not fit is reported without its bytes.
  Bytes big(1400, 0x11);
  // Writes 0x0578 = 1400 into the length field so that it agrees with the vector's size. After 200
  // bytes, the chunk and its 8 bytes of headers would need 1608 of the 1500 available.
  big[2] = 0x05, big[3] = 0x78;
  EXPECT_EQ(written([&](auto& os) { writeErrorUnrecognizedChunk(os, view(big)); }, 200),
            hex("09000008 0006 0004"));
}

TEST(SctpChunkWritersTest, FullPacketThrows) {
  // 19 bytes leave 7 after the common header, one too few for the 8-byte SHUTDOWN chunk.
  SctpPacketWriter w(19);
  writeCommonHeader(w, 1, 2, 3);
  EXPECT_THROW(writeShutdownChunk(w, 1), rdr::OutStreamFull);
  // An MTU below 1 selects the full 1500 bytes, and one above 1500 is capped to the size of the
  // buffer.
  SctpPacketWriter none(0);
  EXPECT_EQ(none.spaceAvailable(), 1500);
  SctpPacketWriter huge(9000);
  EXPECT_EQ(huge.spaceAvailable(), 1500);
}

TEST(SctpPacketReaderTest, ChecksEveryChunkLengthAgainstThePacket) {
  struct Case {
    const char* name;
    const char* packet;
    bool ok;
    // Chunks handed out, 0 for a refused packet. Up to 3 bytes after the last chunk cannot hold a
    // chunk header; the case with two such bytes is accepted and they are not counted as a chunk.
    size_t chunks;
  } cases[] = {
      {"short header", "0001 0002 00000003 0000", false, 0},
      {"header only", "0001 0002 00000003 00000000", true, 0},
      {"two chunks", "0001 0002 00000003 00000000 08000004 0b000004", true, 2},
      {"padding missing at end", "0001 0002 00000003 00000000 0a000005 ff", true, 1},
      {"trailing bytes below a header", "0001 0002 00000003 00000000 08000004 0000", true, 1},
      {"length past the end", "0001 0002 00000003 00000000 0a000009 ff", false, 0},
      {"length below 4", "0001 0002 00000003 00000000 08000002 0b000004", false, 0},
      {"zero length", "0001 0002 00000003 00000000 00000000", false, 0},
  };
  for (const Case& c : cases) {
    Bytes p = hex(c.packet);
    SctpPacketReader r;
    // The counter is static and keeps its value between packets, so each case compares it with the
    // value just before `parse`.
    uint64_t dropped = SctpPacketReader::droppedPackets();
    EXPECT_EQ(r.parse(int(p.size()), p.data()), c.ok) << c.name;
    EXPECT_EQ(r.chunks.size(), c.chunks) << c.name;
    EXPECT_EQ(SctpPacketReader::droppedPackets(), dropped + (c.ok ? 0 : 1)) << c.name;
  }
  Bytes p = hex("1f90 26ab 01020304 00000000 0b000004");
  SctpPacketReader r;
  ASSERT_TRUE(r.parse(int(p.size()), p.data()));
  EXPECT_EQ(r.srcPort, 8080);
  EXPECT_EQ(r.dstPort, 9899);
  EXPECT_EQ(r.verificationTag, 0x01020304u);
  EXPECT_EQ(r.chunks[0].type(), kSctpCookieAck);
}

TEST(SctpChunkReadersTest, DataInitAndInitAck) {
  SctpData d;
  // A length of 0x10 = 16 is the DATA header alone; a chunk without payload is refused. The next
  // chunk has length 17 and so carries one byte.
  EXPECT_FALSE(readDataChunk(view(hex("00030010 00000001 0000 0001 00000000")), d));
  ASSERT_TRUE(readDataChunk(view(hex("00070011 00000009 0002 0005 00000007 41")), d));
  EXPECT_EQ(d.tsn, 9u);
  EXPECT_EQ(d.ssn, 0);  // U set
  EXPECT_EQ(d.streamId, 2);
  EXPECT_EQ(d.ppid, 7u);
  EXPECT_EQ(d.length, 1);

  // The cases pin the limits: a window of 100 (0x64) passes and 99 does not, and two outbound
  // streams are refused while 0xffff inbound ones are fine. The parameter cases have 8 bytes after
  // the fixed 20, so a parameter length of 6 fits with its padding and 12 runs past the chunk.
  struct Case {
    const char* name;
    const char* chunk;
    bool ok;
  } inits[] = {
      {"valid", "01000014 00000001 00000064 0001 ffff 00000005", true},
      {"two outbound", "01000014 00000001 00000064 0002 0001 00000005", false},
      {"zero tag", "01000014 00000000 00000064 0001 0001 00000005", false},
      {"small rwnd", "01000014 00000001 00000063 0001 0001 00000005", false},
      {"no inbound", "01000014 00000001 00000064 0001 0000 00000005", false},
      {"short", "01000010 00000001 00000064 0001 0001", false},
      {"unknown parameter", "0100001c 00000001 00000064 0001 0001 00000005 1234 0006 abcd 0000",
       true},
      {"parameter past chunk", "0100001c 00000001 00000064 0001 0001 00000005 1234 000c abcd 0000",
       false},
      {"parameter below 4", "0100001c 00000001 00000064 0001 0001 00000005 1234 0002 abcd 0000",
       false},
  };
  for (const Case& c : inits) {
    SctpInit init;
    EXPECT_EQ(readInitChunk(view(hex(c.chunk)), init), c.ok) << c.name;
  }
  SctpInit init;
  ASSERT_TRUE(readInitChunk(view(hex("01000014 00000001 ffffffff 0001 0001 00000005")), init));
  // A window above 0x7fffffff is cut to that value instead of being refused; SACK does the same.
  EXPECT_EQ(init.aRwnd, 0x7fffffffu);

  // An INIT ACK needs exactly one cookie parameter, besides passing the checks on its fixed
  // fields.
  Case acks[] = {
      {"cookie", "02000019 00000001 00000064 0001 0001 00000005 0007 0005 aa 000000", true},
      {"no cookie", "02000014 00000001 00000064 0001 0001 00000005", false},
      {"two cookies",
       "02000024 00000001 00000064 0001 0001 00000005 0007 0005 aa 000000 0007 0005 bb 000000",
       false},
      {"zero tag", "02000019 00000000 00000064 0001 0001 00000005 0007 0005 aa 000000", false},
  };
  for (const Case& c : acks) {
    // Fresh for each case, so that a cookie from an earlier case cannot satisfy the comparison.
    std::vector<uint8_t> cookie;
    EXPECT_EQ(readInitAckChunk(view(hex(c.chunk)), init, cookie), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(cookie, Bytes{0xaa});
    }
  }
}

TEST(SctpChunkReadersTest, SackBlocks) {
  struct Case {
    const char* name;
    const char* chunk;
    bool ok;
    // Blocks arrive as inclusive offsets from the cumulative TSN and come back as half-open
    // ranges: 100 with 1 to 3 gives {101, 104}. Blocks 1-3 and 4-5 stay two ranges, while 1-3 and
    // 3-5 share an offset and are refused. The sum wraps at 32 bits: 0xfffffffe with 2 to 3 gives
    // {0, 2}.
    std::vector<TsnRange> ranges;
  } cases[] = {
      {"ordered",
       "03000018 00000064 00001000 0002 0000 0001 0003 0004 0005",
       true,
       {{101, 104}, {104, 106}}},
      {"touching", "03000018 00000064 00001000 0002 0000 0001 0003 0003 0005", false, {}},
      {"first at 0", "03000014 00000064 00001000 0001 0000 0000 0003", false, {}},
      {"end below start", "03000014 00000064 00001000 0001 0000 0004 0003", false, {}},
      {"blocks past length", "03000014 00000064 00001000 0002 0000 0001 0003", false, {}},
      {"duplicates ignored", "03000010 00000064 00001000 0000 0009", true, {}},
      {"wraps", "03000014 fffffffe 00001000 0001 0000 0002 0003", true, {{0, 2}}},
  };
  for (const Case& c : cases) {
    uint32_t cum, rwnd;
    TsnRangeList gaps;
    ASSERT_EQ(readSackChunk(view(hex(c.chunk)), cum, rwnd, gaps), c.ok) << c.name;
    if (!c.ok) continue;
    // Must be an ASSERT, since the loop below indexes both lists by the size of one.
    ASSERT_EQ(gaps.size(), c.ranges.size()) << c.name;
    for (size_t i = 0; i < gaps.size(); i++) {
      EXPECT_EQ(gaps[i].start, c.ranges[i].start) << c.name;
      EXPECT_EQ(gaps[i].end, c.ranges[i].end) << c.name;
    }
  }
  uint32_t cum, rwnd;
  TsnRangeList gaps;
  ASSERT_TRUE(readSackChunk(view(hex("03000010 00000064 ffffffff 0000 0000")), cum, rwnd, gaps));
  EXPECT_EQ(rwnd, 0x7fffffffu);
}

TEST(SctpChunkReadersTest, Heartbeat) {
  struct Case {
    const char* chunk;
    bool ok;
    int length;
  } cases[] = {
      {"0400000a 0001 0006 6162 0000", true, 2},  {"04000008 0001 0004", true, 0},
      {"0400000a 0002 0006 6162 0000", false, 0}, {"0400000a 0001 0007 6162 0000", false, 0},
      {"0400000a 0001 0003 6162 0000", false, 0}, {"04000004", false, 0},
  };
  for (const Case& c : cases) {
    const uint8_t* info;
    // Starts at -1 so that the case with empty info proves the reader stored 0.
    int length = -1;
    EXPECT_EQ(readHeartbeatChunk(view(hex(c.chunk)), info, length), c.ok) << c.chunk;
    if (c.ok) {
      EXPECT_EQ(length, c.length) << c.chunk;
    }
  }
}

TEST(SctpStateCookieTest, AcceptsOnlyItsOwnFreshUnchangedCookie) {
  plat::MBuf<unsigned char> key = makeSctpCookieKey();
  ASSERT_EQ(key.length(), 64);
  Bytes init = hex("01000014 0000abcd 00010000 0001 0001 00000777");
  // Times count in units of 100 ns: the 600 s limit appears below as 6000000000.
  const plat::Time made = 1000;
  SctpPacketWriter w(1500);
  writeStateCookie(w, key, 0x1234, view(init), 0x999, made);
  Bytes cookie(w.data(), w.data() + w.length());
  ASSERT_EQ(cookie.size(), 76u);

  // Zero accepts whatever tag the cookie holds, and the call then stores that tag here.
  uint32_t tag = 0;
  SctpCookie c;
  ASSERT_TRUE(readStateCookie(cookie.data(), 76, key, tag, made + 10, c));
  EXPECT_EQ(tag, 0x1234u);
  EXPECT_EQ(c.peer.initiateTag, 0xabcdu);
  EXPECT_EQ(c.peer.aRwnd, 0x10000u);
  EXPECT_EQ(c.peer.initialTsn, 0x777u);
  EXPECT_EQ(c.ownInitialTsn, 0x999u);
  EXPECT_EQ(c.created, made);

  // One real byte more, so the 77-byte case stays within its buffer.
  Bytes longer = cookie;
  longer.push_back(0);
  plat::MBuf<unsigned char> otherKey = makeSctpCookieKey(), empty;
  struct Case {
    const char* name;
    Bytes bytes;
    int length;
    uint32_t tag;
    // The age limit is inclusive: exactly 600 s is accepted, one unit more is not. A time before
    // the cookie was made is accepted too.
    plat::Time now;
    const plat::MBuf<unsigned char>* key;
    bool ok;
  } cases[] = {
      {"75 bytes", cookie, 75, 0, made, &key, false},
      {"77 bytes", longer, 77, 0, made, &key, false},
      {"own tag", cookie, 76, 0x1234, made, &key, true},
      {"other tag", cookie, 76, 0x1235, made, &key, false},
      {"600 s old", cookie, 76, 0, made + 6000000000LL, &key, true},
      {"older", cookie, 76, 0, made + 6000000001LL, &key, false},
      {"from the future", cookie, 76, 0, 0, &key, true},
      {"other key", cookie, 76, 0, made, &otherKey, false},
      {"no key", cookie, 76, 0, made, &empty, false},
  };
  for (const Case& k : cases) {
    // A copy, because the call writes the cookie's tag through this reference and the table should
    // keep its input.
    uint32_t t = k.tag;
    EXPECT_EQ(readStateCookie(k.bytes.data(), k.length, *k.key, t, k.now, c), k.ok) << k.name;
  }
  // Read where the clock is behind the writer's (another process after a
  // transfer): the creation time comes back as now, never in the future.
  uint32_t behind = 0;
  ASSERT_TRUE(readStateCookie(cookie.data(), 76, key, behind, made - 500, c));
  EXPECT_EQ(c.created, made - 500);
  // Flips the lowest bit of each byte in turn. The expected tag is 0, so the tag comparison cannot
  // be what refuses the cookie.
  for (size_t i = 0; i < cookie.size(); i++) {
    Bytes changed = cookie;
    changed[i] ^= 0x01;
    uint32_t t = 0;
    EXPECT_FALSE(readStateCookie(changed.data(), 76, key, t, made, c)) << "byte " << i;
  }

  // A cookie made for one path reads back only with that path's binding.
  SctpPacketWriter bound(1500);
  writeStateCookie(bound, key, 0x1234, view(init), 0x999, made, "192.0.2.7::4000\n127.0.0.1::5900");
  // Still 76 bytes: the binding goes into the MAC but not into the cookie.
  ASSERT_EQ(bound.length(), 76);
  for (const char* binding :
       {"192.0.2.7::4000\n127.0.0.1::5900", "192.0.2.7::4001\n127.0.0.1::5900",
        "192.0.2.8::4000\n127.0.0.1::5900", ""}) {
    // Only the exact binding is accepted: another peer port, another peer address and an empty
    // binding must each fail.
    uint32_t t = 0;
    EXPECT_EQ(readStateCookie(bound.data(), 76, key, t, made, c, binding),
              binding == std::string("192.0.2.7::4000\n127.0.0.1::5900"))
        << binding;
  }
}

// Causes are read in order, and reading ends at one whose length is below 4 or runs past the
// chunk; text gathered before it is kept. Control bytes in an abort reason are shown in caret
// form, so 0x0a 0x01 becomes \^J\^A.
TEST(SctpErrorCausesTest, Texts) {
  struct Case {
    const char* chunk;
    const char* text;
  } cases[] = {
      {"09000014 0006 0008 0f000004 000c 0007 627965 00",
       "Unrecognized Chunk Type,User Initiated Abort - bye"},
      {"09000008 0063 0004", "<unknown cause 99>"},
      {"0900000c 0001 0004 0063 0004", "Invalid Stream Identifier, <unknown cause 99>"},
      {"06000004", ""},
      {"0600000a 000c 0006 0a01 0000", "User Initiated Abort - \\^J\\^A"},
      {"0900000c 0003 0004 0004 0010", "Stale Cookie Error"},  // second runs past the chunk
      {"0900000c 0003 0002 0004 0004", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(errorCausesText(view(hex(c.chunk))), c.text) << c.chunk;
}

TEST(SctpDataChunkTest, ByteFormRoundTripAndLimit) {
  SctpDataChunk a;
  a.length = 3;
  // Only 3 bytes of `payload` are set and the array has no initialiser, so the comparison below
  // can rely on no more than the first `length` bytes.
  memcpy(a.payload, "xyz", 3);
  a.tsn = 77;
  a.ssn = 5;
  a.streamId = 0;
  rdr::MemOutStream os;
  a.write(os);
  // The stored form is length, payload without padding, TSN, SSN, stream id. The SSN comes before
  // the stream id here, the reverse of the DATA chunk on the wire.
  EXPECT_EQ(Bytes(os.data(), os.data() + os.length()), hex("00000003 78797a 0000004d 0005 0000"));
  rdr::MemInStream is(os.data(), os.length());
  SctpDataChunk b;
  b.read(is);
  EXPECT_EQ(a, b);

  // 0x5dd = 1501, one above the limit. The stream ends after the length, so the limit has to be
  // checked before the payload is read for this error to appear.
  Bytes tooLarge = hex("000005dd");
  rdr::MemInStream bad(tooLarge.data(), int(tooLarge.size()));
  try {
    b.read(bad);
    FAIL();
  } catch (plat::ProtocolError& e) {
    EXPECT_STREQ(e.str(), "Protocol error: SctpDataChunk too large");
  }
}

}  // namespace
}  // namespace io
