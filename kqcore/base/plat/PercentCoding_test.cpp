/*
 * Checks percentEncode and percentDecode against fixed strings, malformed input and a round trip
 * through both.
 */
#include "kqcore/base/plat/PercentCoding.h"

#include <gtest/gtest.h>

#include "kqcore/base/plat/Exception.h"

namespace plat {
namespace {

TEST(PercentCodingTest, Encode) {
  EXPECT_STREQ(percentEncode("a b/\xC3\xA9", true).get(), "a%20b%2F%C3%A9");
  EXPECT_STREQ(percentEncode("a b/\xC3\xA9", false).get(), "a%20b%2F\xC3\xA9");
  EXPECT_STREQ(percentEncode("Az09*-._~+%", true).get(), "Az09*-._%7E%2B%25");
  EXPECT_STREQ(percentEncode("", true).get(), "");
  EXPECT_TRUE(percentEncode(nullptr, true).isNull());
}

TEST(PercentCodingTest, Decode) {
  EXPECT_STREQ(percentDecode("a+b%2f", true).get(), "a b/");
  EXPECT_STREQ(percentDecode("a+b%2f", false).get(), "a+b/");
  EXPECT_STREQ(percentDecode("%C3%a9", false).get(), "\xC3\xA9");
  EXPECT_STREQ(percentDecode("ab%00cd", false).get(), "ab");  // decoded NUL ends the text
  EXPECT_TRUE(percentDecode(nullptr, false).isNull());
  // The cases end the text after "%" or after one digit, or put a non-hex character in the first
  // or second place; in "%%41" the second "%" is rejected as a digit.
  for (const char* bad : {"abc%4", "%zz", "%", "x%4g", "%%41"}) {
    try {
      percentDecode(bad, false);
      FAIL() << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.str(), "Bad percent encoding");
    }
  }
}

TEST(PercentCodingTest, RoundTrip) {
  const char* texts[] = {"plain", "with space+plus", "\x01\x7f\xff/?&=#", "100%"};
  // Decoding with plusIsSpace set works here because the encoder writes "+" as %2B and a space as
  // %20, leaving no bare "+".
  for (const char* t : texts)
    for (bool high : {false, true}) EXPECT_STREQ(percentDecode(percentEncode(t, high), true), t);
}

}  // namespace
}  // namespace plat
