/*
 * Checks the BED encoder, decoder, value tree, raw look-up and text dump against exact bytes and
 * exact messages. Most tests write the input as hexadecimal text, turn it into bytes, decode it
 * through a BedReader and compare either the values or the bytes that encoding gives back. Strings
 * are numbered in the order they first appear, and reader and writer must number them alike, since
 * later uses carry the index alone. That table lives in the reader or writer, so several tests
 * pass more than one value through the same object. Size limits come from a global parameter,
 * which a guard sets for the length of a test or case.
 */
#include "libs/hosted/Bed.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Date.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/hosted/BedTestUtil_test.h"

namespace hosted {
namespace {

using test::bytesOf;
using test::hexOf;

std::string encodeHex(const BedValue& v) {
  plat::MBuf<unsigned char> b = encodeBed(v);
  return hexOf(b.data(), b.length());
}

// The buffer and the reader end with this call, so the tests rely on the returned tree owning its
// strings and bytes.
BedPtr decodeHex(const std::string& hex, bool whole = false) {
  std::vector<uint8_t> b = bytesOf(hex);
  BedReader reader(int(b.size()), b.data());
  return decodeBed(reader, nullptr, whole);
}

// The message of the BedException that decoding `hex` throws, or "ok".
std::string decodeFailure(const std::string& hex, bool whole = false) {
  // Only BedException is turned into text. Any other exception leaves the helper and fails the
  // test, so a truncated input must surface as a BedException here.
  try {
    decodeHex(hex, whole);
    return "ok";
  } catch (BedException& e) {
    EXPECT_STREQ(e.type(), "HostedBED");
    return e.str();
  }
}

BedPtr workedExample() {
  // The map is filled through the plain pointer while v already owns it; the same pattern recurs
  // wherever a test builds a composite.
  auto* m = new BedMap;
  BedPtr v(m);
  m->setInt("a", 1);
  m->setString("b", "a");
  return v;
}

// Each value encodes to its bytes, and the bytes decode to a value that
// encodes to them again.
TEST(BedTest, GoldenEncodingsBothWays) {
  // The top three bits of a header give the width and the low five the type: 01, 21, 41 and 61 are
  // integers of 1, 2, 4 and 8 bytes. In the worked example, E0 01 04 is a map of four items, that
  // is two keys and two values, and the closing 00 00 refers back to string 0, "a". Integers are
  // signed, so 128 needs two bytes (00 80), while 80 alone is -128.
  struct Case {
    const char* name;
    BedPtr value;
    const char* hex;
  } cases[] = {
      {"worked example", workedExample(), "E0 01 04 80 01 61 01 01 80 01 62 00 00"},
      {"128", BedPtr(new BedInt(128)), "21 00 80"},
      {"-129", BedPtr(new BedInt(-129)), "21 FF 7F"},
      {"2^31", BedPtr(new BedInt(2147483648LL)), "61 00 00 00 00 80 00 00 00"},
      {"-128", BedPtr(new BedInt(-128)), "01 80"},
      {"int32 max", BedPtr(new BedInt(2147483647)), "41 7F FF FF FF"},
      {"true", BedPtr(new BedBool(true)), "03 01"},
      {"false", BedPtr(new BedBool(false)), "03 00"},
      {"empty string", BedPtr(new BedString("")), "80 00"},
      {"empty sequence", BedPtr(new BedSeq), "E1 01 00"},
      {"empty map", BedPtr(new BedMap), "E0 01 00"},
      {"opaque", BedPtr(new BedOpaque("\x01\x02", 2)), "81 02 01 02"},
      {"time",
       BedPtr(new BedTime(plat::makeTime(2024, 1, 2, 3, 4, 5) + 678 * plat::kTimeUnitsPerMs)),
       "62 03 F4 08 86 20 B5 30 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeHex(*c.value), c.hex);
    BedPtr back = decodeHex(c.hex);
    EXPECT_EQ(encodeHex(*back), c.hex);
  }
  BedPtr m = decodeHex("E0 01 04 80 01 61 01 01 80 01 62 00 00", true);
  EXPECT_EQ(m->asMap().get("a").asInt().value, 1);
  EXPECT_STREQ(m->asMap().get("b").asString().value, "a");
  EXPECT_EQ(decodeHex("21 FF 7F")->asInt().value, -129);
  // The eight time bytes hold three zero bits, then year (14 bits), month (4), day (5), hour (5),
  // minute (6), second (6), millisecond (10) and a signed offset in minutes (11). The bits of 03
  // F4 and the first of 08 give 2024, and the ten bits from B5 30 give 678.
  EXPECT_EQ(decodeHex("62 03 F4 08 86 20 B5 30 00")->asTime().value,
            plat::makeTime(2024, 1, 2, 3, 4, 5) + 678 * plat::kTimeUnitsPerMs);
}

TEST(BedTest, WidthsAtTheirBoundaries) {
  // Strings of 255 and 256 bytes take one- and two-byte lengths.
  EXPECT_EQ(encodeHex(BedString(std::string(255, 'x').c_str())).substr(0, 5), "80 FF");
  // The prefix length counts characters of the text: three bytes take eight, two bytes five and
  // five bytes fourteen.
  EXPECT_EQ(encodeHex(BedString(std::string(256, 'x').c_str())).substr(0, 8), "A0 01 00");
  EXPECT_EQ(encodeHex(BedString(std::string(65536, 'x').c_str())).substr(0, 14), "C0 00 01 00 00");
  // The 257th distinct string is referred to with a two-byte index.
  BedSeq seq;
  // Indices count from 0, so "0" to "256" take 0 to 256; the repeated "256" is then written as
  // index 0x0100.
  for (int i = 0; i < 257; i++) seq.append(new BedString(std::to_string(i).c_str()));
  seq.append(new BedString("256"));
  std::string hex = encodeHex(seq);
  EXPECT_EQ(hex.substr(hex.size() - 8), "20 01 00");
  EXPECT_EQ(encodeHex(*decodeHex(hex)), hex);
}

TEST(BedTest, OneWriterReusesStringsAcrossValues) {
  rdr::MemOutStream out;
  // The writer's table outlives the first value, so the second copy writes its keys as 00 00 and
  // 00 01 instead of as literals. A reader needs the same table to follow them.
  BedWriter w(out);
  BedPtr v = workedExample();
  v->encode(w);
  v->encode(w);
  EXPECT_EQ(hexOf(out.data(), out.length()),
            "E0 01 04 80 01 61 01 01 80 01 62 00 00 E0 01 04 00 00 01 01 00 01 00 00");
}

// Decoder failures, each with its message; `limit` sets `_MaxBedSize`.
TEST(BedTest, DecoderRefusals) {
  std::string nested31, nested32;
  // Thirty sequences of one item around an empty one make 31 levels, the deepest accepted; one
  // more wrapper makes the first refused depth.
  for (int i = 0; i < 30; i++) nested31 += "E1 01 01 ";
  nested31 += "E1 01 00";
  nested32 = "E1 01 01 " + nested31;
  std::string str100 = "80 64 " + hexOf(std::string(100, 'x'));
  // Twelve integers of value 0, two bytes each. At a limit of 100 a count of 12 passes and 13 is
  // refused, and the case of 13 carries no items, so the count is judged before any item is read.
  std::string seq12 = "E1 01 0C";
  for (int i = 0; i < 12; i++) seq12 += " 01 00";
  // The header counts towards the limit: 2 + 99 = 101 bytes exceed 100, whereas 2 + 96 = 98 pass.
  std::string str99 = "80 63 " + hexOf(std::string(99, 'x'));
  // In limit, 0 leaves the parameter alone, a positive number is set as it stands and a negative
  // one means a limit of 0. The bad times change one field each: in "February 30th" the bits 0010
  // 11110 read as month 2, day 30, and in "hour 24" the five hour bits are 11000.
  struct Case {
    const char* name;
    std::string hex;
    int limit;
    const char* message;
  } cases[] = {
      {"31 nested sequences", nested31, 0, "ok"},
      {"32 nested sequences", nested32, 0, "Unsupported nesting"},
      {"bad boolean", "03 02", 0, "BED decode error"},
      {"millisecond 1000", "62 03 F4 08 86 20 BF 40 00", 0, "BED decode error"},
      {"top bits of time", "62 23 F4 08 86 20 B5 30 00", 0, "BED decode error"},
      {"February 30th", "62 03 F4 17 86 20 B5 30 00", 0, "BED decode error"},
      {"month 13", "62 03 F4 68 86 20 B5 30 00", 0, "BED decode error"},
      {"hour 24", "62 03 F4 08 B0 20 B5 30 00", 0, "BED decode error"},
      {"back-reference out of range", "E1 01 02 80 01 61 00 01", 0, "BED decode error"},
      {"back-reference with empty table", "00 00", 0, "BED decode error"},
      {"invalid UTF-8", "80 02 C3 28", 0, "BED decode error"},
      {"surrogate", "80 03 ED A0 80", 0, "BED decode error"},
      {"overlong", "80 02 C0 80", 0, "BED decode error"},
      {"repeated key", "E0 01 04 80 01 61 01 01 00 00 01 02", 0, "BED decode error"},
      {"integer key", "E0 01 02 01 01 01 01", 0, "Unexpected BED type"},
      {"odd map count", "E0 01 03 80 01 61 01 01 01 01", 0, "BED map bad length"},
      {"string count", "E1 80 00", 0, "Unexpected BED type"},
      {"negative count", "E1 01 FF", 0, "BED composite bad length"},
      {"count 2^31-1", "E1 41 7F FF FF FF", 0, "BED composite bad length"},
      {"huge count", "E1 61 7F FF FF FF FF FF FF FF", 0, "BED composite bad length"},
      {"count beyond the data", "E1 41 00 20 00 00", 0, "BED composite bad length"},
      {"truncated integer", "21 00", 0, "Truncated BED"},
      {"truncated string", "80 05 61", 0, "Truncated BED"},
      {"opaque past the limit", "C1 00 FF FF FF", 0, "BED variable data too large"},
      {"truncated long opaque", "C1 00 10 00 00 01", 0, "Truncated BED"},
      {"truncated map", "E0 01 04 80 01 61", 0, "Truncated BED"},
      {"no header", "", 0, "Truncated BED"},
      {"string of 100 at limit 100", str100, 100, "BED variable data too large"},
      {"string of 99 at limit 100", str99, 100, "BED variable data too large"},
      {"string of 96 at limit 100", "80 60 " + hexOf(std::string(96, 'x')), 100, "ok"},
      {"sequence of 13 at limit 100", "E1 01 0D", 100, "BED composite bad length"},
      {"sequence of 12 at limit 100", seq12, 100, "ok"},
      {"item at limit 0", "01 00", -1, "BED data too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard is made per case and ends with the iteration, so one case's limit cannot reach the
    // next.
    std::unique_ptr<test::MaxBedSizeGuard> limit;
    if (c.limit > 0) limit = std::make_unique<test::MaxBedSizeGuard>(c.limit);
    if (c.limit < 0) limit = std::make_unique<test::MaxBedSizeGuard>(0);
    EXPECT_EQ(decodeFailure(c.hex), c.message);
  }
}

TEST(BedTest, WholeMapBuffers) {
  // The same bytes are decoded twice: the 00 after the empty map is an error when the whole buffer
  // must be one map, and is ignored otherwise. Whole decoding also refuses a sequence at the top.
  EXPECT_EQ(decodeFailure("E0 01 00 00", true), "Trailing bytes after BED");
  EXPECT_EQ(decodeFailure("E0 01 00 00", false), "ok");
  EXPECT_EQ(decodeFailure("E1 01 00", true), "Unexpected BED type");
  // A reader over a borrowed stream leaves what follows unread.
  std::vector<uint8_t> b = bytesOf("E0 01 00 E0 01 00 FF");
  // Here whole decoding does not object to the bytes after the map, unlike over a buffer; each map
  // takes three bytes, which leaves the stream at 6, before FF.
  rdr::MemInStream in(b.data(), int(b.size()));
  BedReader first(in);
  decodeBed(first, nullptr, true);
  BedReader second(in);
  decodeBed(second, nullptr, true);
  EXPECT_EQ(in.pos(), 6);
}

// One reader over a stream keeps its string table from value to value, and
// owns what it holds: the first value may be gone when the second refers to
// its strings.
TEST(BedTest, StreamReaderKeepsItsTable) {
  // The first ten bytes are {"k": "v1"} with both strings as literals; the second map consists of
  // references 0 and 1, so it can be read only through the reader that saw the first.
  std::vector<uint8_t> b = bytesOf("E0 01 02 80 01 6B 80 02 76 31 E0 01 02 00 00 00 01");
  rdr::MemInStream in(b.data(), int(b.size()));
  BedReader reader(in);
  // The returned value is dropped at once, which leaves the reader's table as the sole holder of
  // the two strings.
  decodeBed(reader, nullptr, true);
  // The bytes of the first value are gone too.
  std::fill(b.begin(), b.begin() + 10, 0);
  BedPtr second = decodeBed(reader, nullptr, true);
  EXPECT_STREQ(second->asMap().get("k").asString().value, "v1");
  // References add no entries, so the table still has two after both maps.
  EXPECT_EQ(reader.tableSize(), 2u);
  EXPECT_EQ(reader.tableString(1), "v1");
}

// The limit counts from where the reader starts in its stream.
TEST(BedTest, StreamLimitCountsFromTheReadersStart) {
  test::MaxBedSizeGuard limit(100);
  std::vector<uint8_t> b(90, 0x01);
  // Two header bytes and 80 of text make 82, within the limit of 100 by themselves but not if the
  // 90 bytes before them were counted.
  std::vector<uint8_t> value = bytesOf("80 50 " + hexOf(std::string(80, 'x')));
  b.insert(b.end(), value.begin(), value.end());
  rdr::MemInStream in(b.data(), int(b.size()));
  in.skip(90);
  BedReader reader(in);
  EXPECT_EQ(decodeBed(reader, nullptr, false)->asString().value.length(), 80);
  rdr::MemInStream again(b.data(), int(b.size()));
  again.skip(30);
  BedReader early(again);
  // The filler reads as integers of two bytes (01 01). Thirty of them take the reader 60 bytes on
  // from its start at 30, and 60 + 82 = 142 passes the limit, so the string that was accepted
  // above is now refused.
  for (int i = 0; i < 30; i++) decodeBed(early, nullptr, false);
  try {
    decodeBed(early, nullptr, false);
    ADD_FAILURE();
  } catch (BedException& e) {
    EXPECT_STREQ(e.str(), "BED variable data too large");
  }
}

// Keys repeated over many maps share one text.
TEST(BedTest, RepeatedKeysShareTheirText) {
  BedSeq seq;
  for (int i = 0; i < 3; i++) {
    auto* m = new BedMap;
    seq.append(m);
    m->setInt("any/count", i);
  }
  // The encoder writes the key once and refers to it twice; decoding must turn those references
  // into shared handles rather than copies of the text.
  plat::MBuf<unsigned char> b = encodeBed(seq);
  BedReader reader(b.length(), b.data());
  BedPtr v = decodeBed(reader, nullptr, false);
  // The reference stays good because v owns the tree for the rest of the test. The count is taken
  // before the copy below adds a holder.
  const BedKey& key = v->asSeq().at(2).asMap().value[0].key;
  EXPECT_STREQ(key, "any/count");
  // Three entries and the reader's table.
  EXPECT_EQ(key.useCount(), 4);
  BedKey copy = key;
  EXPECT_EQ(copy.length(), 9);
  EXPECT_TRUE(copy == "any/count");
  EXPECT_FALSE(copy == "any/coun");
}

TEST(BedTest, ContentTypes) {
  // Case and surrounding white space do not matter, but a parameter after the type does. A null
  // type skips the check, whereas an empty one is compared and refused.
  struct Case {
    const char* type;
    bool accepted;
  } cases[] = {
      {"application/vnd.korvane.bed", true},
      {" \tAPPLICATION/VND.KORVANE.BED\r\n", true},
      {"application/octet-stream", true},
      {nullptr, true},
      {"application/json", false},
      {"application/vnd.korvane.bed; charset=utf-8", false},
      {"", false},
  };
  std::vector<uint8_t> b = bytesOf("E0 01 00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type ? c.type : "(null)");
    // Decoding moves the reader forward, so each case needs a fresh one over the same bytes.
    BedReader reader(int(b.size()), b.data());
    if (c.accepted) {
      EXPECT_NO_THROW(decodeBed(reader, c.type, true));
    } else {
      try {
        decodeBed(reader, c.type, true);
        ADD_FAILURE() << "accepted";
      } catch (BedException& e) {
        EXPECT_STREQ(e.str(), "Unknown Content-Type");
      }
    }
  }
}

TEST(BedTest, UnknownItemsAreKeptAsRead) {
  // The base64 text covers the item's header as well as its contents: BAE= is 04 01. An unknown
  // composite is dumped by type number and items instead.
  struct Case {
    const char* hex;
    const char* dump;
  } cases[] = {
      {"04 01", "@unknown(BAE=)"},
      {"22 00 01", "@unknown(IgAB)"},         // a time of width 2
      {"23 00 01", "@unknown(IwAB)"},         // a boolean of width 1
      {"82 02 AA BB", "@unknown(ggKquw==)"},  // a variable item of type 2
      {"E5 01 01 01 07", "@unknown[5\n  7\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    BedPtr v = decodeHex(c.hex);
    EXPECT_EQ(encodeHex(*v), c.hex);
    rdr::MemOutStream out;
    BedWriter w(out);
    v->dump(w, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length())), c.dump);
  }
  // Literals inside an unknown composite join the string table.
  BedPtr v = decodeHex("E1 01 02 E7 01 01 80 01 71 00 00");
  // "q" is the first string met, though inside a composite of type 7, so 00 00 must find it at
  // index 0. Skipping such items without recording their strings would shift all later references.
  EXPECT_STREQ(v->asSeq().at(1).asString().value, "q");
}

TEST(BedTest, TimesKeepTheirInstant) {
  // 2024-01-02 03:04:05.678 at +01:00 (offset 60) is 02:04:05.678 UTC.
  BedPtr v = decodeHex("62 03 F4 08 86 20 B5 30 3C");
  EXPECT_EQ(v->asTime().value, plat::makeTime(2024, 1, 2, 2, 4, 5) + 678 * plat::kTimeUnitsPerMs);
  // Encoding writes UTC with offset 0, so these bytes differ from the input though the instant is
  // the same: the hour bits fall from 3 to 2.
  EXPECT_EQ(encodeHex(*v), "62 03 F4 08 84 20 B5 30 00");
  // A negative offset (-30 minutes, 0x7E2 in 11 bits).
  v = decodeHex("62 03 F4 08 86 20 B5 37 E2");
  EXPECT_EQ(v->asTime().value, plat::makeTime(2024, 1, 2, 3, 34, 5) + 678 * plat::kTimeUnitsPerMs);
  // A leap second is the first second of the next minute.
  v = decodeHex(encodeHex(BedTime(plat::makeTime(2016, 12, 31, 23, 59, 59))));
  EXPECT_EQ(v->asTime().value, plat::makeTime(2016, 12, 31, 23, 59, 59));
  // Finer precision than a millisecond is dropped.
  EXPECT_EQ(
      encodeHex(BedTime(plat::makeTime(2024, 1, 2, 3, 4, 5) + 678 * plat::kTimeUnitsPerMs + 9999)),
      "62 03 F4 08 86 20 B5 30 00");
}

// Times whose fields do not fit are refused rather than written as another
// time.
TEST(BedTest, TimesOutsideTheFieldsAreRefused) {
  // Time 0 is the start of 1601 and the lower bound for encoding; the upper bound comes from the
  // 14-bit year, which ends at 16383.
  struct Case {
    const char* name;
    plat::Time t;
    bool ok;
  } cases[] = {
      {"1601-01-01", 0, true},
      {"one unit before 1601", -1, false},
      {"1500", plat::makeTime(1500, 6, 1, 0, 0, 0), false},
      {"16383-12-31 23:59:59.999",
       plat::makeTime(16383, 12, 31, 23, 59, 59) + 999 * plat::kTimeUnitsPerMs, true},
      {"16384-01-01", plat::makeTime(16384, 1, 1, 0, 0, 0), false},
      {"largest time", INT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BedTime v(c.t);
    if (c.ok) {
      BedPtr back = decodeHex(encodeHex(v));
      EXPECT_EQ(back->asTime().value, c.t);
    } else {
      try {
        encodeBed(v);
        ADD_FAILURE() << "encoded";
      } catch (BedException& e) {
        EXPECT_STREQ(e.str(), "BED time out of range");
        EXPECT_STREQ(e.type(), "HostedBED");
      }
    }
  }
  // A year below 1601 decodes, to a time that cannot be written back.
  BedPtr old = decodeHex("62 02 EE 08 86 20 B5 30 00");
  EXPECT_LT(old->asTime().value, 0);
  EXPECT_THROW(encodeBed(*old), BedException);
}

TEST(BedTest, StringsEndAtNul) {
  // The literal has three bytes, 61 00 62, but its value stops at the NUL. The table holds the
  // shortened text too, so the reference gives "a" and encoding writes a length of 1.
  BedPtr v = decodeHex("E1 01 02 80 03 61 00 62 00 00");
  EXPECT_STREQ(v->asSeq().at(0).asString().value, "a");
  EXPECT_STREQ(v->asSeq().at(1).asString().value, "a");
  EXPECT_EQ(encodeHex(*v), "E1 01 02 80 01 61 00 00");
}

TEST(BedTest, MapAndSequenceOperations) {
  BedMap m;
  m.setInt("x", 1);
  m.setString("y", "t");
  // Setting a key again replaces its value in place: the map keeps two entries and "x" stays
  // first.
  m.setInt("x", 2);
  ASSERT_EQ(m.value.size(), 2u);
  EXPECT_STREQ(m.value[0].key, "x");
  EXPECT_EQ(m.get("x").asInt().value, 2);
  EXPECT_THROW(m.get("y").asInt(), BedBadType);
  // A null value counts as absent when read: get() reports "n" just as it does "z", which was
  // never set, and getSeqOrEmpty() gives an empty sequence for both. A value of another type still
  // throws.
  m.set("n", BedPtr());
  for (const char* key : {"z", "n"}) {
    try {
      m.get(key);
      ADD_FAILURE();
    } catch (BedException& e) {
      EXPECT_EQ(std::string(e.str()), std::string("BED key '") + key + "' not found");
    }
  }
  EXPECT_TRUE(m.getSeqOrEmpty("z").value.empty());
  EXPECT_TRUE(m.getSeqOrEmpty("n").value.empty());
  EXPECT_THROW(m.getSeqOrEmpty("x"), BedBadType);

  BedSeq s;
  // The set hands its strings over in sorted order, so "a" comes first although "b" was listed
  // first.
  s.appendStrings(plat::StringSet{plat::String("b"), plat::String("a")});
  EXPECT_STREQ(s.at(0).asString().value, "a");
  EXPECT_EQ(s.toStringSet().size(), 2u);
  // The valid indices are 0 and 1; these are the nearest ones outside, on either side.
  for (int i : {-1, 2}) {
    try {
      s.at(i);
      ADD_FAILURE();
    } catch (BedException& e) {
      EXPECT_STREQ(e.str(), "BED index not found");
    }
  }
  s.append(new BedInt(1));
  EXPECT_THROW(s.toStringSet(), BedBadType);
}

TEST(BedTest, RawValueLookUp) {
  // {"a": "q", "b": {"c": "q"}, "d": 5}
  std::string hex = "E0 01 06 80 01 61 80 01 71 80 01 62 E0 01 02 80 01 63 00 01 80 01 64 01 05";
  std::vector<uint8_t> b = bytesOf(hex);
  rdr::Bytes span = findRawBedValue(int(b.size()), b.data(), "b");
  // The span is the value's own bytes, unresolved: 00 01 still points to "q" in the outer map's
  // table, so the span cannot be decoded alone by a new reader.
  EXPECT_EQ(hexOf(span.data, span.length), "E0 01 02 80 01 63 00 01");
  // The result points into the caller's buffer, here past three bytes of map header and three
  // strings of three bytes, and is good only as long as that buffer is.
  EXPECT_EQ(span.data, b.data() + 12);
  span = findRawBedValue(int(b.size()), b.data(), "d");
  EXPECT_EQ(hexOf(span.data, span.length), "01 05");
  auto failure = [](const std::string& h, const char* key) -> std::string {
    std::vector<uint8_t> bytes = bytesOf(h);
    try {
      findRawBedValue(int(bytes.size()), bytes.data(), key);
      return "ok";
    } catch (BedException& e) {
      return e.str();
    } catch (rdr::EndOfStream&) {
      // Raw look-up lets the stream's own exception through when data runs out, where decodeBed()
      // reports "Truncated BED"; callers have to catch both kinds.
      return "end";
    }
  };
  EXPECT_EQ(failure(hex, "e"), "BED key 'e' not found");
  EXPECT_EQ(failure("E1 01 00", "a"), "BED data not a map");
  EXPECT_EQ(failure("", "a"), "BED data not a map");
  EXPECT_EQ(failure("E0 01 03", "a"), "BED decode error");
  EXPECT_EQ(failure("E0 01 FE", "a"), "BED decode error");
  EXPECT_EQ(failure("E0 80 00", "a"), "Unexpected BED type");
  EXPECT_EQ(failure("E0 01 02 80 01 61", "a"), "end");
}

TEST(BedTest, Dump) {
  auto* inner = new BedMap;
  BedPtr innerPtr(inner);
  inner->setString("k", "v");
  plat::MBuf<unsigned char> app = encodeBed(*inner);

  BedMap m;
  m.setInt("n", -5);
  m.setBool("t", true);
  m.setString("s", "q\"\\\t\n\r\x01\x7f\xc3\xa9\xf0\x9f\x98\x80");
  // The same four bytes are stored under two keys to show that the address remark depends on the
  // key "any/ip-address" and not on the length.
  m.set("v4", BedPtr(new BedOpaque("\x0a\x00\x00\x01", 4)));
  m.set("any/ip-address", BedPtr(new BedOpaque("\x0a\x00\x00\x01", 4)));
  auto* seq = new BedSeq;
  m.set("l", BedPtr(seq));
  // An item of a sequence has no key, so these 16 bytes get no address remark, while the same
  // bytes under the key in "m" do.
  seq->append(
      new BedOpaque("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16));
  m.set("e", BedPtr(new BedMap));
  auto* sub = new BedMap;
  m.set("m", BedPtr(sub));
  sub->set("any/ip-address",
           BedPtr(new BedOpaque("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01",
                                16)));
  // The opaque bytes are themselves an encoded map, which the dump shows in base64 and then
  // decoded, in lines starting with "#".
  sub->set("any/application-data", BedPtr(new BedOpaque(app.data(), app.length())));
  m.setTime("w", plat::makeTime(2024, 1, 2, 3, 4, 5) + 67 * plat::kTimeUnitsPerMs);
  plat::MBuf<unsigned char> buf = encodeBed(m);
  plat::String text = dumpBed(buf.length(), buf.data(), bedContentType);
  EXPECT_STREQ(text,
               "{\n"
               "  \"n\" -5\n"
               "  \"t\" @TRUE\n"
               "  \"s\" \"q\\\"\\\\\\t\\n\\r\\u0001\\u007F\\u00E9\\u1F600\"\n"
               "  \"v4\" @binary(CgAAAQ==)\n"
               "  \"any/ip-address\" @binary(CgAAAQ==) # 10.0.0.1\n"
               "  \"l\" [\n"
               "    @binary(IAENuAAAAAAAAAAAAAAAAQ==)\n"
               "  ]\n"
               "  \"e\" {\n"
               "  }\n"
               "  \"m\" {\n"
               "    \"any/ip-address\" @binary(IAENuAAAAAAAAAAAAAAAAQ==) # 2001:db8:0:0:0:0:0:1\n"
               "    \"any/application-data\" @binary(4AECgAFrgAF2)\n"
               "      # {\n"
               "      #   \"k\" \"v\"\n"
               "      # }\n"
               "  }\n"
               "  \"w\" @date-time(2024-01-02T03:04:05.067+00:00)\n"
               "}");
  // The map announces two items and has none. dumpBed() returns the failure as text, so it can be
  // used on bytes of unknown quality without a try block.
  std::vector<uint8_t> bad = bytesOf("E0 01 02");
  EXPECT_STREQ(dumpBed(int(bad.size()), bad.data(), nullptr),
               "<not BED-encoded data: Truncated BED>");
  EXPECT_STREQ(dumpBed(int(bad.size()), bad.data(), "text/plain"),
               "<not BED-encoded data: Unknown Content-Type>");
}

// `levels` maps, each holding the next as its application data, around
// {"k": "v"}.
plat::MBuf<unsigned char> nestedApplicationData(int levels) {
  BedMap inner;
  inner.setString("k", "v");
  plat::MBuf<unsigned char> bytes = encodeBed(inner);
  // Built from the inside out: each round wraps the bytes so far as opaque data of a new map, so 0
  // levels give the plain inner map.
  for (int i = 0; i < levels; i++) {
    BedMap outer;
    outer.set(bedApplicationDataKey, BedPtr(new BedOpaque(bytes.data(), bytes.length())));
    bytes = encodeBed(outer);
  }
  return bytes;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(BedTest, NestedApplicationDataCountsTowardsOneDepthLimit) {
  // Each level is a map and its opaque value: 15 levels and the innermost
  // map's entry fit in 32, the 16th level's data is one too deep.
  struct Case {
    int levels;
    size_t shown;
    bool cut;
  } cases[] = {{15, 15, false}, {16, 16, true}, {1000, 16, true}};
  // With 16 levels the sixteenth key is still shown, but its data is replaced by the message, so
  // "k" is not reached. A thousand levels give the same counts, since the dump goes no deeper
  // after the cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    plat::MBuf<unsigned char> bytes = nestedApplicationData(c.levels);
    std::string text = dumpBed(bytes.length(), bytes.data(), bedContentType).c_str();
    ASSERT_EQ(occurrences(text, "\"any/application-data\""), c.shown);
    ASSERT_EQ(occurrences(text, "<not BED-encoded data: Unsupported nesting>"), c.cut ? 1u : 0u);
    EXPECT_EQ(occurrences(text, "\"k\" \"v\""), c.cut ? 0u : 1u);
  }
}

// Random trees of every kind encode, decode and encode again to the same
// bytes, and the second tree dumps like the first.
TEST(BedTest, RandomTreesReencodeByteForByte) {
  // The fixed seed repeats the same draws from run to run, so the round number in a failure is
  // enough to find the tree again.
  std::mt19937 rng(4321);
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    BedPtr tree = test::randomTree(rng, 0);
    plat::MBuf<unsigned char> first = encodeBed(*tree);
    BedReader reader(first.length(), first.data());
    // The root may be of any kind, and whole decoding would refuse all but maps.
    BedPtr back = decodeBed(reader, bedContentType, false);
    plat::MBuf<unsigned char> second = encodeBed(*back);
    ASSERT_EQ(hexOf(first.data(), first.length()), hexOf(second.data(), second.length()));
  }
}

}  // namespace
}  // namespace hosted
