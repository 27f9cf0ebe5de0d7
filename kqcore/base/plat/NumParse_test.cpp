/*
 * Checks the integer parsers at the edges of their ranges, on malformed text and on how they treat
 * the cursor and errno. Tables drive the whole-text forms, where a refused input must throw BadNum
 * with the right message. The cursor forms are checked for the returned flag, the stored value and
 * the position they stop at.
 */
#include "kqcore/base/plat/NumParse.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace plat {
namespace {

// The row "0x10" in base 10 fails although strtol reads a valid 0, because the text goes on with
// "x". In base 0 the same text gives 16, and "010" is octal 8.
TEST(NumParseTest, ParseIntTable) {
  struct Case {
    const char* text;
    int base;
    int min, max;
    bool ok;
    int value;
  } cases[] = {
      {"42", 10, 0, 100, true, 42},
      {"42 ", 10, 0, 100, false, 0},
      {" 42", 10, 0, 100, true, 42},
      {"+7", 10, INT_MIN, INT_MAX, true, 7},
      {"0x10", 0, INT_MIN, INT_MAX, true, 16},
      {"010", 0, INT_MIN, INT_MAX, true, 8},
      {"0x10", 10, INT_MIN, INT_MAX, false, 0},
      {"2147483647", 10, INT_MIN, INT_MAX, true, INT_MAX},
      {"2147483648", 10, INT_MIN, INT_MAX, false, 0},
      {"-2147483648", 10, INT_MIN, INT_MAX, true, INT_MIN},
      {"-2147483649", 10, INT_MIN, INT_MAX, false, 0},
      {"99999999999999999999", 10, INT_MIN, INT_MAX, false, 0},
      {"101", 10, 0, 100, false, 0},
      {"-1", 10, 0, 100, false, 0},
      {"", 10, INT_MIN, INT_MAX, false, 0},
      {"-", 10, INT_MIN, INT_MAX, false, 0},
      {nullptr, 10, INT_MIN, INT_MAX, false, 0},
  };
  for (const auto& c : cases) {
    const char* label = c.text ? c.text : "(null)";
    if (c.ok) {
      EXPECT_EQ(parseInt(c.text, c.base, nullptr, c.min, c.max), c.value) << label;
    } else {
      try {
        parseInt(c.text, c.base, nullptr, c.min, c.max);
        ADD_FAILURE() << label;
      } catch (const BadNum& e) {
        EXPECT_STREQ(e.str(), "Failed to parse integer") << label;
        EXPECT_STREQ(e.type(), "");
      }
    }
  }
  // A message given by the caller replaces the default text.
  try {
    parseInt("x", 10, "Bad port");
    FAIL();
  } catch (const BadNum& e) {
    EXPECT_STREQ(e.str(), "Bad port");
  }
}

TEST(NumParseTest, CursorForms) {
  const char* text = "12,rest";
  const char* p = text;
  int v = -1;
  EXPECT_TRUE(strToInt(v, &p, 10));
  EXPECT_EQ(v, 12);
  // Two digits were consumed, so the cursor rests on the comma.
  EXPECT_EQ(p, text + 2);

  // A refused value still moves the cursor; the output is 0.
  const char* big = "4294967296x";
  p = big;
  unsigned u = 5;
  EXPECT_FALSE(strToUInt(u, &p, 10));
  EXPECT_EQ(u, 0u);
  // All ten digits were consumed before the value, one above UINT_MAX, was refused; the cursor is
  // on "x".
  EXPECT_EQ(p, big + 10);

  // No digit: false, cursor unchanged.
  const char* none = "abc";
  p = none;
  EXPECT_FALSE(strToInt(v, &p, 10));
  EXPECT_EQ(p, none);
  EXPECT_FALSE(strToInt(v, nullptr, 10));
  const char* nullText = nullptr;
  EXPECT_FALSE(strToInt(v, &nullText, 10));

  p = "77";
  // Base 8: 7 * 8 + 7 = 63.
  EXPECT_EQ(strToIntOrThrow(&p, 8), 63);
  p = "z";
  EXPECT_THROW(strToIntOrThrow(&p, 10), BadNum);
}

TEST(NumParseTest, UnsignedRefusesMinus) {
  const char* p = "-1";
  unsigned u = 0;
  EXPECT_FALSE(strToUInt(u, &p, 10));  // plain strtoul would give 4294967295
  // The value 0 would be in range, so this fails purely because of the minus sign. The leading
  // space shows that the sign is looked for beyond the first character.
  p = " -0";
  EXPECT_FALSE(strToUInt(u, &p, 10));
  p = "4294967295";
  EXPECT_TRUE(strToUInt(u, &p, 10));
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(parseUInt("0xffffffff", 0), 0xffffffffu);
  // A well-formed number below the minimum of 6 is refused like bad text.
  EXPECT_THROW(parseUInt("5", 10, nullptr, 6, 9), BadNum);
  p = "-3";
  EXPECT_THROW(strToUIntOrThrow(&p, 10), BadNum);
}

TEST(NumParseTest, SixtyFourBit) {
  EXPECT_EQ(parseS64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseS64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseU64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseU64("0x10", 0), 16u);
  struct Bad {
    const char* text;
    bool isSigned;
  } bad[] = {{"9223372036854775808", true},
             {"-9223372036854775809", true},
             {"1 ", true},
             {"18446744073709551616", false},
             {"-0", false},
             {"-1", false},
             {"", false}};
  // The inputs include the first values outside the signed and unsigned limits, and the message
  // must name the type that was asked for.
  for (const auto& b : bad) {
    try {
      if (b.isSigned)
        parseS64(b.text);
      else
        parseU64(b.text);
      ADD_FAILURE() << b.text;
    } catch (const BadNum& e) {
      EXPECT_STREQ(e.str(),
                   b.isSigned ? "Failed to parse S64 integer" : "Failed to parse U64 integer");
    }
  }
  const char* p = "12x";
  int64_t s = 0;
  EXPECT_TRUE(strToS64(s, &p, 10));
  // Trailing text is no error for a cursor form; parseS64 would throw here.
  EXPECT_EQ(*p, 'x');
  p = "9223372036854775808";
  EXPECT_THROW(strToS64OrThrow(&p, 10), BadNum);
  p = "-5";
  EXPECT_THROW(strToU64OrThrow(&p, 10), BadNum);
}

TEST(NumParseTest, ErrnoIsKept) {
  // 7 serves as a marker that differs from both 0 and ERANGE, so a leftover of either would show.
  errno = 7;
  EXPECT_THROW(parseInt("2147483648"), BadNum);
  EXPECT_EQ(errno, 7);
  // This overflows 64 bits, so the library call sets ERANGE internally before the old value is put
  // back.
  const char* p = "99999999999999999999999";
  uint64_t u;
  EXPECT_FALSE(strToU64(u, &p, 10));
  EXPECT_EQ(errno, 7);
  EXPECT_EQ(parseS64("12"), 12);
  EXPECT_EQ(errno, 7);
  // Zero has to survive a failing call as well.
  errno = 0;
  EXPECT_THROW(parseU64("-0"), BadNum);
  EXPECT_EQ(errno, 0);
}

}  // namespace
}  // namespace plat
