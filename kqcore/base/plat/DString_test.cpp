/*
 * Checks the text and, where it matters, the exact capacity after each kind of DString operation.
 * Several tests run tables of inputs through a fresh string per row; the others follow one string
 * through successive calls, so their later expectations depend on the earlier steps. Strings that
 * never allocated are expected to keep a null buffer through self-assignment, replaceAll,
 * makeValidUtf8 and wordWrap.
 */
#include "kqcore/base/plat/DString.h"

#include <string>

#include <gtest/gtest.h>

#include "kqcore/base/plat/Exception.h"

namespace plat {
namespace {

// Each row applies its requests in order to one string. {17, 10} shows that a smaller request does
// not shrink the buffer, {0} that nothing is allocated, and the last row that the limit of 2^30
// itself is still accepted.
TEST(DStringTest, ReserveCapacityTable) {
  struct Case {
    std::vector<int> requests;
    int capacity;
  } cases[] = {
      {{1}, 8},
      {{9}, 16},
      {{16}, 16},
      {{17}, 32},
      {{17, 10}, 32},
      {{1024}, 1024},
      {{1025}, 2048},
      {{0}, 0},
      {{-5}, 8},
      {{8}, 8},
      {{1073741824}, 1073741824},
  };
  for (const Case& c : cases) {
    DString d;
    for (int n : c.requests) d.reserve(n);
    EXPECT_EQ(d.capacity(), c.capacity) << c.requests.back();
    if (c.capacity) {
      ASSERT_NE(d.get(), nullptr);
      EXPECT_STREQ(d.get(), "");
    } else {
      EXPECT_EQ(d.get(), nullptr);
    }
  }
}

TEST(DStringTest, GrowthKeepsText) {
  DString d;
  d.append("123456789012345");  // 16 bytes with NUL
  EXPECT_EQ(d.capacity(), 16);
  // The 16-byte buffer is full, so one more character needs 17 bytes and doubles it.
  d.append("x");
  EXPECT_EQ(d.capacity(), 32);
  EXPECT_STREQ(d.get(), "123456789012345x");
  d.append(nullptr);
  d.append("abcdef", 2);
  EXPECT_STREQ(d.get(), "123456789012345xab");
  EXPECT_EQ(d.length(), 18);
}

TEST(DStringTest, AppendfGrowsToFit) {
  DString d;
  std::string big(1000, 'q');
  // The first guess is the format's length, 2, which gives 8 bytes. vsnprintf then reports 1000,
  // and the second pass reserves 1001 bytes, rounded up to 1024.
  d.appendf("%s", big.c_str());
  EXPECT_EQ(d.capacity(), 1024);
  EXPECT_EQ(std::string(d.get()), big);
  DString e("%d-%s", 42, "x");
  e.appendf("%c", '!');
  EXPECT_STREQ(e.get(), "42-x!");
}

TEST(DStringTest, AppendOwnText) {
  DString d;
  d.append("abcdefg");  // capacity 8, full
  d.append(d.get());    // must read the text before the buffer moves
  EXPECT_STREQ(d.get(), "abcdefgabcdefg");
  // Offset 11 is the final "efg" of the string's own text, which replace has to copy before moving
  // the tail.
  d.replace(0, 3, d.get() + 11);
  EXPECT_STREQ(d.get(), "efgdefgabcdefg");
}

TEST(DStringTest, SelfAssignmentKeepsText) {
  DString d("some text");
  DString& alias = d;
  d = alias;  // used to release the buffer before copying from it
  EXPECT_STREQ(d.get(), "some text");
  DString empty;
  DString& alias2 = empty;
  empty = alias2;
  EXPECT_EQ(empty.get(), nullptr);
  DString copy;
  copy = d;
  EXPECT_STREQ(copy.get(), "some text");
  EXPECT_EQ(copy.capacity(), d.capacity());
  DString moved(std::move(copy));
  // A moved-from string gives up its buffer and is an empty string again.
  EXPECT_EQ(copy.get(), nullptr);
  EXPECT_STREQ(moved.get(), "some text");
}

TEST(DStringTest, AppendChar) {
  DString d;
  // 3 one-byte, 2 three-byte and 1 four-byte characters make the 13 bytes checked below; the count
  // of 0 adds nothing.
  d.appendChar('a', 3).appendChar(0x20AC, 2).appendChar(0x1F600, 1).appendChar('z', 0);
  EXPECT_STREQ(d.get(), "aaa\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_THROW(d.appendChar(0x110000, 1), Exception);
  // The length is unchanged, so the refused code point left no partial output.
  EXPECT_EQ(d.length(), 13);
}

// Equal start and end insert, null text deletes, and a reversed or outlying range changes nothing.
// The 16-byte text makes 20 bytes plus the NUL, so that row also covers growth.
TEST(DStringTest, ReplaceTable) {
  struct Case {
    int start, end;
    const char* text;
    const char* out;
  } cases[] = {
      {0, 0, "<", "<hello"}, {5, 5, ">", "hello>"},
      {1, 4, "EL", "hELo"},  {0, 5, nullptr, ""},
      {2, 1, "x", "hello"},  {0, 6, "x", "hello"},
      {-1, 2, "x", "hello"}, {1, 2, "0123456789abcdef", "h0123456789abcdefllo"},
  };
  for (const Case& c : cases) {
    DString d("hello");
    d.replace(c.start, c.end, c.text);
    EXPECT_STREQ(d.c_str(), c.out) << c.start << "," << c.end;
  }
}

// "aaa" gives "ba" because matches are taken from the left without overlap, and "ab" to "abab"
// ends because the replacement is not searched again.
TEST(DStringTest, ReplacingTable) {
  struct Case {
    const char* text;
    const char* find;
    const char* repl;
    const char* out;
  } cases[] = {
      {"a.b.c", ".", "::", "a::b::c"}, {"aaaa", "aa", "b", "bb"},   {"aaa", "aa", "b", "ba"},
      {"xyz", "q", "r", "xyz"},        {"$v$v", "$v", nullptr, ""}, {"ab", "ab", "abab", "abab"},
  };
  for (const Case& c : cases) {
    DString d("pre:");
    d.appendReplacing(c.text, c.find, c.repl);
    EXPECT_EQ(std::string(d.get()), std::string("pre:") + c.out) << c.text;
    DString e("%s", c.text);
    e.replaceAll(c.find, c.repl);
    EXPECT_STREQ(e.c_str(), c.out) << c.text;
  }
  DString empty;
  empty.replaceAll("a", "b");
  EXPECT_EQ(empty.get(), nullptr);
}

TEST(DStringTest, EmptyFindIsFatal) {
  // This style runs the death test in a freshly started process instead of continuing from a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DString().appendReplacing("abc", "", "x"),
               "Assertion 'findLen' failed at kqcore/base/plat/DString:[0-9]+");
}

TEST(DStringTest, MakeValidUtf8) {
  DString ok("caf\xC3\xA9");
  EXPECT_FALSE(ok.makeValidUtf8());
  EXPECT_EQ(ok.capacity(), 8);
  // The literal is split because "\xFFb" would be read as one hex escape that includes the b.
  DString bad(
      "a\xFF"
      "b");
  EXPECT_TRUE(bad.makeValidUtf8());
  EXPECT_STREQ(bad.get(),
               "a\xEF\xBF\xBD"
               "b");
  // One bad byte becomes the three bytes of U+FFFD: 5 bytes of text plus the NUL, an exact fit
  // instead of a power of two. The append that follows checks growth from such a size.
  EXPECT_EQ(bad.capacity(), 6);
  bad.append("0123456789");
  EXPECT_STREQ(bad.get(),
               "a\xEF\xBF\xBD"
               "b0123456789");
  DString none;
  EXPECT_FALSE(none.makeValidUtf8());
}

// The accented row measures 3 + 1 + 2 = 6 characters but 11 bytes, so it stays on one line only if
// the width counts characters. Other rows cover overlong words, kept line breaks and dropped
// trailing spaces.
TEST(DStringTest, WordWrapTable) {
  struct Case {
    const char* in;
    int width, indent;
    const char* out;
  } cases[] = {
      {"aaa bbb ccc ddd", 10, 2, "aaa bbb\n  ccc ddd"},
      {"  lead  two", 80, 4, "  lead  two"},
      {"one\n  two three", 9, 1, "one\n  two\n three"},
      {"toolongword x", 5, 0, "toolongword\nx"},
      {"x toolongword", 5, 0, "x\ntoolongword"},
      {"trailing   ", 80, 0, "trailing"},
      {"   ", 10, 0, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9", 6, 0,
       "\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9"},
      {"a\n\nb", 10, 3, "a\n\nb"},
  };
  for (const Case& c : cases) {
    DString d("%s", c.in);
    d.wordWrap(c.width, c.indent);
    EXPECT_STREQ(d.c_str(), c.out) << c.in;
  }
  DString empty;
  empty.wordWrap(10, 2);
  EXPECT_EQ(empty.get(), nullptr);
}

TEST(DStringTest, TruncateAndRelease) {
  DString d("abcdef");
  d.truncate(3);
  EXPECT_STREQ(d.get(), "abc");
  d.truncate(10);
  EXPECT_STREQ(d.get(), "abc");
  char* p = d.release();
  EXPECT_EQ(d.get(), nullptr);
  EXPECT_EQ(d.capacity(), 0);
  // The buffer belongs to the caller after release and comes from array new.
  delete[] p;
}

}  // namespace
}  // namespace plat
