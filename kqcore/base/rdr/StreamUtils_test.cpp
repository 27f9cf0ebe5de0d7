/*
 * Checks stream helpers against literal bytes, window pointers and error texts. The reader tests
 * feed input in pieces or from memory and watch what ByteReader copies, returns and leaves at the
 * checkpoint. The TextWriter tests write through a growing memory stream and through a sink with a
 * bounded window, and the substitution tests compare the text that comes out, also after a rewind
 * into a replacement.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/rdr/BufferedOutStream.h"
#include "kqcore/base/rdr/ByteReader.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "kqcore/base/rdr/SubstitutingInStream.h"
#include "kqcore/base/rdr/TextWriter.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"

namespace rdr {
namespace {

TEST(ByteReader, GathersLargeItemsPieceByPiece) {
  std::vector<uint8_t> item(100000);
  for (size_t i = 0; i < item.size(); i++) item[i] = uint8_t(i * 7);
  TrickleInStream in;
  ByteReader reader;
  reader.init(&in, 100000);
  int nulls = 0;
  Bytes got;
  for (int fed = 0; fed < 100000; fed += 1000) {
    // The first 99 rounds give null data and the hundredth completes the item. The checkpoint
    // follows the fed bytes: the reader has taken them over, so the stream need not keep them.
    in.feed(item.data() + fed, 1000);
    got = reader.read(false);
    if (!got.data) {
      nulls++;
      EXPECT_EQ(in.getCheckpointPos(), fed + 1000);
      reader.init(&in, 100000);  // continues the read in progress
    }
  }
  EXPECT_EQ(nulls, 99);
  ASSERT_EQ(got.length, 100000);
  EXPECT_EQ(std::memcmp(got.data, item.data(), item.size()), 0);
  try {
    // The finished item has not been reset, so a length other than 100000 is refused.
    reader.init(&in, 5);
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "ByteReader::init: bad len");
  }
}

TEST(ByteReader, WholeItemInTheWindowIsNotCopied) {
  MemInStream in("abcdef", 6);
  ByteReader reader;
  reader.init(&in, 4);
  Bytes b = reader.read(true);
  // The result points at the 4 bytes just passed in the stream's own window.
  EXPECT_EQ(b.data, in.getPtr() - 4);
  reader.reset();
  uint8_t buf[2];
  reader.init(&in, 2, buf, true);
  EXPECT_EQ(reader.read(true).data, buf);
  reader.reset();
}

TEST(ByteReader, StringsArriveInPiecesAndAreChecked) {
  TrickleInStream in;
  ByteReader reader;
  // A big-endian length of 5, then two of the five bytes. The literal is split because a and b are
  // hex digits and would join the escape before them.
  in.feed(
      "\x00\x00\x00\x05"
      "ab",
      6);
  EXPECT_TRUE(reader.readString(&in, 10, false).isNull());
  // 0xFF cannot occur in UTF-8, so it comes back as U+FFFD, the bytes EF BF BD.
  in.feed(
      "c\xFF"
      "d",
      3);
  plat::String s = reader.readString(&in, 10, false);
  EXPECT_STREQ(s.c_str(),
               "abc\xEF\xBF\xBD"
               "d");
  EXPECT_TRUE(reader.idle());
  EXPECT_EQ(in.getCheckpointPos(), 9);

  in.feed("\x00\x00\x00\x0B", 4);
  // The length 11 alone exceeds the limit of 10; no text byte has to arrive.
  EXPECT_THROW(reader.readString(&in, 10, false), StringTooLongException);
  EXPECT_TRUE(reader.idle());
}

TEST(PseudoRandomStream, SeededSequences) {
  PseudoRandomStream a(42, true), b(42, true);
  // The first output of the first generator, stored least significant
  // byte first, read back big-endian.
  EXPECT_EQ(a.readU32(), 0xEE56B721u);
  EXPECT_EQ(a.readU32(), 0xF9CCF14Du);
  // Two readU32 calls took 8 bytes from a, so b skips 8 to line up; 100 single bytes then bring a
  // to 108.
  b.skip(8);
  for (int i = 0; i < 100; i++) EXPECT_EQ(a.readU8(), b.readU8());
  EXPECT_EQ(a.pos(), 108);
  uint8_t buf[9];
  try {
    (void)a.readBytes(buf, 9);
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "InStream overrun: buffer size exceeded");
  }
}

TEST(TextWriter, KeepsTheStreamNulTerminated) {
  MemOutStream out(4);
  TextWriter w(out);
  w.append("ab\0cd", 5);  // cut at the NUL
  w.appendRepeat(0x263A, 3);
  w.appendRepeat('-', 2);
  w.appendRepeat('x', 0);
  w.appendf("%s=%d", "a-long-name", 12345);  // longer than the format
  const char* expect = "ab\xE2\x98\xBA\xE2\x98\xBA\xE2\x98\xBA--a-long-name=12345";
  EXPECT_EQ(out.length(), int(std::strlen(expect)));
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data()), expect);
  EXPECT_THROW(w.appendRepeat(0x110000, 1), plat::Exception);
}

// Sink whose window, like every buffered output stream's, reaches at most
// 16384 bytes past its write pointer however far the buffer grows.
class CollectingSink : public BufferedOutStream {
 public:
  CollectingSink() : BufferedOutStream(1024, 1 << 20) {}
  std::string data;

 protected:
  int writeData(const uint8_t* p, int n, bool) override {
    data.append(reinterpret_cast<const char*>(p), size_t(n));
    return n;
  }
};

TEST(TextWriter, FormatsTextLongerThanTheWindowOfABufferedStream) {
  CollectingSink out;
  TextWriter w(out);
  // With its brackets the text takes 40002 bytes, more than the window can offer, so appendf has
  // to format it aside. The "!" after it shows that writing goes on at the right place.
  std::string big(40000, 'q');
  w.appendf("<%s>", big.c_str());
  w.append("!");
  out.flush();
  EXPECT_EQ(out.data, "<" + big + ">!");
}

class AbSubstitutor : public Substitutor {
 public:
  plat::String substitute(const char* key) override {
    calls++;
    return std::strcmp(key, "$AB") == 0 ? plat::String("<R>") : plat::String();
  }
  int calls = 0;
};

std::string readAll(InStream& in) {
  std::string s;
  try {
    for (;;) s += char(in.readU8());
  } catch (EndOfStream&) {
  }
  return s;
}

TEST(SubstitutingInStream, ReplacesAcceptedKeysOnly) {
  // In "$$AB" the keys "$", "$$" and "$$A" are refused, so the first "$" passes as plain text and
  // the search starts again at the second. In "a$" the key is cut off by the end of the data.
  struct {
    const char* input;
    const char* expect;
  } cases[] = {
      {"x$ABy", "x<R>y"}, {"x$Ay", "x$Ay"}, {"$AB$AB", "<R><R>"}, {"a$", "a$"}, {"$$AB", "$<R>"},
  };
  for (auto& c : cases) {
    MemInStream mem(c.input, int(std::strlen(c.input)));
    AbSubstitutor sub;
    SubstitutingInStream in(&mem, &sub, 3, false);
    EXPECT_EQ(readAll(in), c.expect) << c.input;
  }
}

TEST(SubstitutingInStream, RewindsIntoAReplacement) {
  MemInStream mem("x$ABy", 5);
  SubstitutingInStream in(&mem, new AbSubstitutor, 3, true);
  EXPECT_EQ(in.readU8(), 'x');
  EXPECT_EQ(in.readU8(), '<');
  in.setCheckpoint();
  EXPECT_EQ(in.readU8(), 'R');
  EXPECT_EQ(in.readU8(), '>');
  EXPECT_EQ(in.readU8(), 'y');
  EXPECT_EQ(in.pos(), 5);
  in.rewind();
  // The checkpoint lies two output bytes in, after "x" and "<", so the rewind has to bring back
  // the rest of the replacement before "y".
  EXPECT_EQ(in.pos(), 2);
  EXPECT_EQ(readAll(in), "R>y");
}

}  // namespace
}  // namespace rdr
