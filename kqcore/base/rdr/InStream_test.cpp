/*
 * Checks the readers of InStream against bytes made with MemOutStream or written out by hand.
 * MemInStream has its whole block at hand and ends with EndOfStream, while TrickleInStream is fed
 * by the test, can serve its bytes a few at a time and blocks when it runs dry. Between them they
 * bring out reads that straddle two windows, checkpoints and rewinds, and length limits. The last
 * two tests turn to copying between streams and to reserving space in an output stream.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/rdr/FixedMemOutStream.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"

namespace rdr {
namespace {

std::string bytesOf(MemOutStream& out) {
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

void writeAll(MemOutStream& out) {
  out.writeU8(0xFE);
  out.writeU16(0x1234);
  out.writeU32(0x89ABCDEF);
  out.writeS8(-2);
  out.writeS16(-300);
  out.writeS32(-70000);
}

void readAll(InStream& in) {
  EXPECT_EQ(in.readU8(), 0xFE);
  EXPECT_EQ(in.readU16(), 0x1234);
  EXPECT_EQ(in.readU32(), 0x89ABCDEFu);
  EXPECT_EQ(in.readS8(), -2);
  EXPECT_EQ(in.readS16(), -300);
  EXPECT_EQ(in.readS32(), -70000);
}

TEST(InStream, BigEndianRoundTripWhateverTheChunking) {
  MemOutStream out;
  writeAll(out);
  // The sizes add up to 1+2+4+1+2+4 = 14 bytes; negative values go out in two's complement, so
  // -300 is FE D4 and -70000 is FF FE EE 90.
  EXPECT_EQ(bytesOf(out),
            std::string("\xFE\x12\x34\x89\xAB\xCD\xEF\xFE\xFE\xD4\xFF\xFE\xEE\x90", 14));

  MemInStream mem(out.data(), out.length());
  readAll(mem);
  EXPECT_TRUE(mem.atEnd());
  EXPECT_THROW(mem.readU8(), EndOfStream);

  // Neither step can hold a 32-bit value in one window, so these values have to be joined from
  // pieces.
  for (int step : {1, 3}) {
    TrickleInStream in(step);
    in.feed(out.data(), out.length());
    readAll(in);
    EXPECT_EQ(in.pos(), 14);
  }
}

TEST(InStream, RunningOutMidUnitRewindsToCheckpoint) {
  TrickleInStream in;
  in.feed("\x00\x00\x00\x07\x00\x01", 6);
  EXPECT_EQ(in.readU32(), 7u);
  // The checkpoint is at 4, and the failed read must return there although two bytes of the next
  // unit have already arrived.
  in.setCheckpoint();
  try {
    in.readU32();
    FAIL() << "no BlockException";
  } catch (BlockException& e) {
    EXPECT_STREQ(e.str(), "Reading from InStream would block");
    EXPECT_STREQ(e.type(), "");
  }
  EXPECT_EQ(in.pos(), 4);
  EXPECT_FALSE(in.check(false, 4));
  EXPECT_EQ(in.pos(), 4);
  in.feed("\x00\x02", 2);
  EXPECT_EQ(in.readU32(), 0x00010002u);
}

TEST(InStream, NonRewindableStreamCheckpointsBeforeOverrun) {
  TrickleInStream in;
  in.setRewindable(false);
  in.feed("ab", 2);
  in.skip(2);
  // With rewinding off, running dry moves the checkpoint up to the current position 2, and the
  // later rewind throws.
  EXPECT_FALSE(in.check(false, 1));
  EXPECT_EQ(in.pos(), 2);
  EXPECT_EQ(in.getCheckpointPos(), 2);
  EXPECT_THROW(in.rewind(), plat::Exception);
}

TEST(InStream, RepositionRespectsTheCheckpoint) {
  MemInStream in("abcdefgh", 8);
  in.skip(2);
  in.setCheckpoint();
  in.skip(3);
  in.reposition(2);
  EXPECT_EQ(in.pos(), 2);
  in.reposition(6);
  EXPECT_EQ(in.readU8(), 'g');
  try {
    in.reposition(1);
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "Can't reposition before checkpoint");
  }
}

TEST(InStream, BytesAndItemsInPlaceOrCopied) {
  TrickleInStream in(3);
  // With a step of 3 the windows are 012, 345, 678 and 9, which decides below what can be returned
  // in place and what must be gathered in buf.
  in.feed("0123456789", 10);
  uint8_t buf[8];
  const uint8_t* p = in.readBytes(buf, 2);
  EXPECT_NE(p, buf);  // in the window
  EXPECT_EQ(std::memcmp(p, "01", 2), 0);
  p = in.readBytes(buf, 5);  // spans windows: copied
  EXPECT_EQ(p, buf);
  EXPECT_EQ(std::memcmp(p, "23456", 5), 0);

  int n = 4;
  p = in.readItems(buf, 2, &n);  // "78" is all the window holds
  EXPECT_EQ(n, 1);
  EXPECT_NE(p, buf);
  EXPECT_EQ(std::memcmp(p, "78", 2), 0);
  n = 3;
  EXPECT_EQ(in.tryReadItems(2, &n, false), nullptr);  // one byte left
  EXPECT_EQ(in.takeBytes(in.nUnread()).length, 1);

  TrickleInStream slow(1);
  slow.feed("abcd", 4);
  n = 3;
  // One-byte windows cannot hold a 2-byte item, so it is put together in buf, and n drops from 3
  // to 1.
  p = slow.readItems(buf, 2, &n);  // less than an item arrives at first
  EXPECT_EQ(p, buf);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(std::memcmp(buf, "ab", 2), 0);
}

TEST(InStream, String8IsCutTo255Bytes) {
  std::string text(300, 'x');
  MemOutStream out;
  out.writeString8(text.c_str());
  out.writeString8(nullptr);
  // The length prefix is one byte, so 300 characters are cut to 255; a null pointer is written as
  // an empty string, a lone zero byte.
  ASSERT_EQ(out.length(), 1 + 255 + 1);
  EXPECT_EQ(out.data()[0], 255);
  MemInStream in(out.data(), out.length());
  EXPECT_EQ(std::string(in.readString8(false).c_str()), text.substr(0, 255));
  EXPECT_STREQ(in.readString8(false).c_str(), "");
}

TEST(InStream, String32LengthIsCheckedBeforeTheBody) {
  MemOutStream out;
  out.writeString32("hello world");     // 11 bytes
  out.writeString32("hello world", 5);  // bounded
  MemInStream in(out.data(), out.length());
  // The prefix says 11 and the limit is 10, so only the 4 prefix bytes are consumed. A length
  // equal to the limit passes, as the reads below show.
  EXPECT_THROW(in.readString(10, false), StringTooLongException);
  EXPECT_EQ(in.pos(), 4);
  EXPECT_EQ(in.nUnread(), 11 + 4 + 5);
  in.reposition(0);
  EXPECT_STREQ(in.readString(11, false).c_str(), "hello world");
  EXPECT_STREQ(in.readString(11, false).c_str(), "hello");
}

TEST(InStream, HugeLengthPrefixIsRefusedNotAllocated) {
  MemInStream in("\xFF\xFF\xFF\xFF", 4);
  try {
    // The caller's limit equals the prefix and so does not rule it out; the refusal has to come
    // from the reader itself.
    in.readString(0xFFFFFFFFu, false);
    FAIL();
  } catch (StringTooLongException& e) {
    EXPECT_STREQ(e.str(), "String exceeds maximum length");
    EXPECT_STREQ(e.type(), "StringTooLongException");
  }
  MemInStream empty("", 0);
  plat::DString buf;
  EXPECT_THROW(empty.readStringBody(-1, buf, false), StringTooLongException);
}

TEST(InStream, StringBodyKeepsNulsAndRepairsUtf8) {
  MemInStream in("a\0b\xFF", 4);
  plat::DString buf;
  in.readStringBody(3, buf, false);
  EXPECT_EQ(std::memcmp(buf.get(), "a\0b\0", 4), 0);
  in.reposition(2);
  EXPECT_STREQ(in.readStringN(2, true).c_str(), "b\xEF\xBF\xBD");

  // The literal is split because a hex escape would swallow the a and b after it as further
  // digits. C3 opens a two-byte sequence that is cut off, so it is replaced.
  MemInStream s8(
      "\x03"
      "ab\xC3",
      4);
  EXPECT_STREQ(s8.readString8Utf8(true).c_str(), "ab\xEF\xBF\xBD");
}

// A string kept from the wire holds its own bytes, not the power of two its
// read rounded up to (a 1024-byte name would otherwise hold 2048).
TEST(InStream, StringsHoldExactlyTheirBytes) {
  auto fits = [](const plat::String& s, size_t length) {
    EXPECT_EQ(std::strlen(s.c_str()), length);
    // The allocator may add its own alignment, never a doubling.
    EXPECT_LT(malloc_usable_size(const_cast<char*>(s.get())), length + 1 + 32);
  };
  for (size_t length : {size_t(0), size_t(9), size_t(1024), size_t(5000)}) {
    SCOPED_TRACE(length);
    std::string text(length, 'n');
    MemOutStream out;
    out.writeString32(text.c_str());
    TrickleInStream slow(7);  // the body arrives in pieces
    slow.feed(out.data(), out.length());
    fits(slow.readString(0xFFFFFFFFu, false), length);
    MemInStream n(text.data(), int(length));
    fits(n.readStringN(int(length), true), length);
  }
  std::string name(200, 'x');
  MemOutStream out;
  out.writeString8(name.c_str());
  MemInStream in(out.data(), out.length());
  fits(in.readString8(false), 200);
  // A repaired body is sized to its repaired text.
  std::string bad = std::string(1000, 'y') + "\xFF";
  MemInStream r(bad.data(), int(bad.size()));
  fits(r.readStringN(int(bad.size()), true), 1003);
}

struct LineCase {
  std::string input;
  bool closed;
  const char* expect;  // null: EndOfStream expected
};

TEST(InStream, ReadLine) {
  // Carriage returns are dropped even inside a line, and a line cut off by the end of the stream
  // still counts; an end with no characters before it throws.
  const LineCase cases[] = {
      {"abc\r\n", false, "abc"},
      {"abc", true, "abc"},
      {"a\rb\nrest", false, "ab"},
      {"", true, nullptr},
  };
  for (const LineCase& c : cases) {
    TrickleInStream in(2);
    in.feed(c.input.data(), int(c.input.size()));
    if (c.closed) in.close();
    plat::DString line;
    if (!c.expect) {
      EXPECT_THROW(in.readLine(line, 0, nullptr, false), EndOfStream) << c.input;
      continue;
    }
    EXPECT_TRUE(in.readLine(line, 0, nullptr, false));
    EXPECT_STREQ(line.c_str(), c.expect) << c.input;
  }

  // A limit of 0 allows 262144 characters, newline not counted; one more throws and leaves the
  // line empty.
  std::string longLine = std::string(262144, 'x') + "\n";
  MemInStream ok(longLine.data(), 262145);
  plat::DString line;
  EXPECT_TRUE(ok.readLine(line, 0, nullptr, false));
  EXPECT_EQ(line.length(), 262144);
  longLine.insert(0, "x");
  MemInStream tooLong(longLine.data(), int(longLine.size()));
  EXPECT_THROW(tooLong.readLine(line, 0, nullptr, false), StringTooLongException);
  EXPECT_TRUE(line.empty());

  MemInStream odd(
      "\xFF"
      "a\0\n",
      4);
  bool hadNul = false;
  EXPECT_FALSE(odd.readLine(line, 10, &hadNul, true));  // repaired
  EXPECT_TRUE(hadNul);
}

TEST(InStream, ReadRandomBelowRedrawsUntilAccepted) {
  MemOutStream out;
  out.writeU32(0xDEADBEEF);
  for (int i = 0; i < 5; i++) out.writeU32(12345);
  // n = 2^31 + 1: the threshold is 2^31 - 1, so small values are redrawn,
  // however many come in a row.
  const unsigned n = 0x80000001u;
  for (int i = 0; i < 12; i++) out.writeU32(5);
  out.writeU32(0x90000000u);
  MemInStream in(out.data(), out.length());
  // Zero gives the raw value. A bound of 1 still uses up one U32 per call, or the draws after it
  // would start at the wrong place.
  EXPECT_EQ(in.readRandomBelow(0), 0xDEADBEEFu);
  for (int i = 0; i < 5; i++) EXPECT_EQ(in.readRandomBelow(1), 0u);
  // The twelve fives are passed over, and 0x90000000 modulo 0x80000001 gives 0x0FFFFFFF.
  EXPECT_EQ(in.readRandomBelow(n), 0x90000000u % n);
  EXPECT_TRUE(in.atEnd());
}

TEST(InStream, CopyAvailable) {
  TrickleInStream in(4);
  in.feed("0123456789", 10);
  MemOutStream out;
  // For a drained input, false means that more may come and true that it has ended.
  EXPECT_FALSE(copyAvailable(in, out, false));  // input ran dry
  EXPECT_EQ(bytesOf(out), "0123456789");
  in.close();
  EXPECT_TRUE(copyAvailable(in, out, false));

  MemInStream src("abc", 3);
  uint8_t none[1];
  FixedMemOutStream full(none, 0);
  // With no room in the output nothing is taken from the input, so no byte is lost; true as the
  // last argument makes this an OutStreamFull instead of a false result.
  EXPECT_FALSE(copyAvailable(src, full, false));
  EXPECT_THROW(copyAvailable(src, full, true), OutStreamFull);
  EXPECT_EQ(src.pos(), 0);
}

TEST(OutStream, SkipReservesSpaceAcrossGrowth) {
  MemOutStream out(2);
  out.writeU8(1);
  // The skip goes past the initial capacity of 2, so the 7 must land at offset 1 + 5 = 6 of the
  // enlarged block.
  out.skip(5);
  out.writeU8(7);
  EXPECT_EQ(out.length(), 7);
  EXPECT_EQ(out.data()[6], 7);
}

}  // namespace
}  // namespace rdr
