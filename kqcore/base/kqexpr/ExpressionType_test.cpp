/*
 * Checks value comparison, the id rule, and the response reader and writer against bytes built by
 * hand with Wire. Most lists are read whole from memory; one is fed in two parts to show that a
 * read goes on where it stopped. Failed reads are judged by the error text and by what is left in
 * the set.
 */
#include "kqcore/base/kqexpr/ExpressionType.h"

#include <string>

#include <gtest/gtest.h>

#include "kqcore/base/kqexpr/ResponseWire_test.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"

namespace kqexpr {
namespace {

using test::Wire;

// Makes a new stream for each call, so this helper suits complete lists only; a resumed read needs
// the same stream again.
void readAll(ResponseSet& set, const Wire& w, int max = 10) {
  rdr::MemInStream in(w.bytes.data(), int(w.bytes.size()));
  set.read(in, max);
}

std::string writeAll(const ResponseSet& set) {
  rdr::MemOutStream out;
  set.write(out);
  // The length is passed because the wire bytes contain zeros, which would end a C string early.
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

// The id must be present and hold a string, as the cast is unchecked. The pointer stays usable
// while the set keeps the value.
const char* textOf(const ResponseSet& set, const char* id) {
  return static_cast<const ExpressionStr&>(*set.get(id)).text();
}

TEST(ExpressionTypeTest, Equality) {
  ExpressionPtr t(new ExpressionBool(true));
  ExpressionPtr f(new ExpressionBool(false));
  ExpressionPtr zero(new ExpressionNum(0));
  ExpressionPtr seven(new ExpressionNum(7));
  ExpressionPtr x(new ExpressionStr("x"));
  ExpressionPtr x2(new ExpressionStr("x"));
  ExpressionPtr empty(new ExpressionStr(""));
  ExpressionPtr null(new ExpressionStr(static_cast<const char*>(nullptr)));
  ExpressionPtr null2(new ExpressionStr(static_cast<const char*>(nullptr)));
  ExpressionPtr re(new ExpressionRegex("a.*"));
  // Pairs such as zero and f appear in both orders, because the left operand's class decides which
  // equals runs.
  struct Case {
    const ExpressionPtr& a;
    const ExpressionPtr& b;
    bool equal;
  } cases[] = {
      {zero, f, true},  {f, zero, true},     {seven, t, true},     {zero, seven, false},
      {x, x2, true},    {x, zero, false},    {zero, x, false},     {x, t, true},
      {empty, f, true}, {null, null2, true}, {null, empty, false}, {empty, null, false},
      {t, x, true},     {f, re, false},      {t, re, true},        {re, t, true},
      {re, f, false},   {re, re, false},     {seven, re, false},   {x, re, false},
  };
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(cases[i].a->equals(*cases[i].b), cases[i].equal) << i;

  // Six bytes but five characters, as C3 A9 is one.
  EXPECT_EQ(ExpressionStr("h\xC3\xA9llo").asNum(), 5);
  // An invalid sequence counts as one character.
  EXPECT_EQ(ExpressionStr("a\xFF"
                          "b")
                .asNum(),
            3);
  EXPECT_EQ(null->asNum(), 0);
  EXPECT_FALSE(null->asBool());
  EXPECT_EQ(t->asNum(), 1);
  EXPECT_TRUE(re->asBool());
  EXPECT_EQ(re->asNum(), 0);
}

TEST(ExpressionTypeTest, ValidIds) {
  for (const char* ok : {"a1_b", "Z", "username", "radius_response"}) EXPECT_TRUE(isValidId(ok));
  for (const char* bad : {"1a", "_a", "a-b", "", "a b", "\xC3\xA9"}) EXPECT_FALSE(isValidId(bad));
  EXPECT_FALSE(isValidId(nullptr));
}

TEST(ResponseSetTest, ReadsAndWritesTheWireForm) {
  std::string s32(32, 's');
  std::string s4096(4096, 'L');
  Wire w;
  // Text and padding together fill whole units of 32: 5 + 27, 0 + 32, 32 + 0, and 4096 = 128 * 32
  // without padding. The boolean 2 stands for any non-zero byte, and 0xFFFFFFFE must come back as
  // -2.
  w.u16(7)
      .boolean("yes", 2)
      .boolean("no", 0)
      .num("n", 0xFFFFFFFE)
      .str("five", "hello", 27)
      .str("empty", "", 32)
      .str("full", s32, 0)
      .str("big", s4096, 0);
  ResponseSet set;
  readAll(set, w);
  EXPECT_EQ(set.pending(), -1);
  ASSERT_EQ(set.responses().size(), 7u);
  // Booleans share the two process-wide values.
  EXPECT_EQ(set.get("yes"), ExpressionBool::sharedTrue());
  EXPECT_EQ(set.get("no"), ExpressionBool::sharedFalse());
  EXPECT_EQ(set.get("n")->asNum(), -2);
  EXPECT_STREQ(textOf(set, "five"), "hello");
  EXPECT_STREQ(textOf(set, "empty"), "");
  EXPECT_EQ(textOf(set, "full"), s32);
  EXPECT_EQ(textOf(set, "big"), s4096);

  // Written in id order with true as 1.
  Wire expected;
  // As a prefix of "no", "n" sorts before it.
  expected.u16(7)
      .str("big", s4096, 0)
      .str("empty", "", 32)
      .str("five", "hello", 27)
      .str("full", s32, 0)
      .num("n", 0xFFFFFFFE)
      .boolean("no", 0)
      .boolean("yes", 1);
  EXPECT_EQ(writeAll(set), expected.bytes);
}

TEST(ResponseSetTest, RepairsTextAndEmptiesOnNewCount) {
  ResponseSet set;
  // The two text bytes grow to four, since FF is replaced by the three bytes of U+FFFD; the
  // padding of 30 still follows the length on the wire.
  readAll(set, Wire().u16(1).str("p", "a\xFF", 30));
  EXPECT_STREQ(textOf(set, "p"), "a\xEF\xBF\xBD");
  readAll(set, Wire().u16(0));
  EXPECT_TRUE(set.responses().empty());
  EXPECT_EQ(set.pending(), -1);
}

TEST(ResponseSetTest, Errors) {
  // kept is the number of responses stored before the failing one. Code 4 is the type id of a
  // regular expression, which the reader refuses. The length 4097 fails before any text is read,
  // so that wire needs none.
  struct Case {
    Wire wire;
    const char* error;
    size_t kept;
  } cases[] = {
      {Wire().u16(2).boolean("a", 1).boolean("1a", 1), "Protocol error: invalid id", 1},
      {Wire().u16(1).boolean("", 1), "Protocol error: invalid id", 0},
      {Wire().u16(1).id("a").u8(4), "Protocol error: unexpected Expression response code 4", 0},
      {Wire().u16(2).num("a", 1).num("a", 2), "Protocol error: duplicate id 'a'", 1},
      {Wire().u16(1).id("s").u8(3).u16(4097), "String exceeds maximum length", 0},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh set: a failure after the count leaves a list under way, and a reused
    // set would take the next count for a response.
    ResponseSet set;
    try {
      readAll(set, c.wire);
      ADD_FAILURE() << c.error;
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.error);
    }
    EXPECT_EQ(set.responses().size(), c.kept) << c.error;
  }
  // The first value of a duplicate id stays.
  ResponseSet set;
  EXPECT_THROW(readAll(set, Wire().u16(2).num("a", 1).num("a", 2)), plat::ProtocolError);
  EXPECT_EQ(set.get("a")->asNum(), 1);
}

TEST(ResponseSetTest, TooManyResponsesResetsThePendingCount) {
  ResponseSet set;
  // Seeds the map, to show below that a refused count does not clear it.
  readAll(set, Wire().u16(1).num("old", 1));
  // A refused set of 3, then a valid set of 1 on the same stream.
  Wire w;
  // The refusal consumes only the two bytes of the count 3, so the next read starts at the count
  // 1.
  w.u16(3).u16(1).num("x", 5);
  rdr::MemInStream in(w.bytes.data(), int(w.bytes.size()));
  try {
    set.read(in, 2);
    ADD_FAILURE();
  } catch (const plat::ProtocolError& e) {
    EXPECT_STREQ(e.str(), "Protocol error: too many responses");
  }
  EXPECT_EQ(set.pending(), -1);
  EXPECT_TRUE(set.get("old"));
  // An accepted count clears the map, so "old" goes and only "x" is left.
  set.read(in, 2);
  EXPECT_EQ(set.responses().size(), 1u);
  EXPECT_EQ(set.get("x")->asNum(), 5);
}

TEST(ResponseSetTest, ResumesAfterDataRunsOut) {
  Wire w;
  // Each response takes 37 bytes: 2 for the id, 1 for the code, 2 for the length and 32 for text
  // and padding. The cut at 2 + 37 + 6 = 45 leaves just the first letter of "second" in the first
  // part.
  w.u16(2).str("a", "first", 27).str("b", "second", 26);
  // Cut inside the text of the second response.
  size_t cut = 2 + (2 + 1 + 2 + 32) + 6;
  rdr::TrickleInStream in;
  in.feed(w.bytes.data(), int(cut));
  ResponseSet set;
  EXPECT_THROW(set.read(in, 5), rdr::BlockException);
  EXPECT_EQ(set.pending(), 1);
  ASSERT_EQ(set.responses().size(), 1u);
  EXPECT_STREQ(textOf(set, "a"), "first");

  in.feed(w.bytes.data() + cut, int(w.bytes.size() - cut));
  set.read(in, 5);
  EXPECT_EQ(set.pending(), -1);
  ASSERT_EQ(set.responses().size(), 2u);
  EXPECT_STREQ(textOf(set, "b"), "second");
  // The padding of the last response must be consumed too, not just its text.
  EXPECT_EQ(in.nUnread(), 0);
}

TEST(ResponseSetDeathTest, RegexHasNoWireForm) {
  ResponseSet set;
  // Put straight into the map, because the reader never produces this type.
  set.responses().emplace(plat::String("r"), ExpressionPtr(new ExpressionRegex("x")));
  EXPECT_DEATH(writeAll(set), "Assertion 'false' failed");
}

}  // namespace
}  // namespace kqexpr
