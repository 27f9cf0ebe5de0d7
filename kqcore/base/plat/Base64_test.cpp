/*
 * Checks the Base64 functions with fixed pairs of bytes and text, with texts that must be refused,
 * and with a round trip. Two helpers convert between std::string and the byte buffers. They pass
 * lengths explicitly, so NUL bytes inside the data count as well.
 */
#include "kqcore/base/plat/Base64.h"

#include <string>

#include <gtest/gtest.h>

namespace plat {
namespace {

std::string bytesOf(const MBuf<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(b.length()));
}

String encode(const std::string& bytes, bool url) {
  return base64Encode(static_cast<int>(bytes.size()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), url);
}

TEST(Base64Test, EncodeBothAlphabets) {
  // The bytes FB EF BE split into four groups of value 62, the first place where the alphabets
  // differ, hence "++++" and "----".
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"a", "YQ==", "YQ"},
      {"ab", "YWI=", "YWI"},
      {"abc", "YWJj", "YWJj"},
      {"\xFB\xFF", "+/8=", "-_8"},
      {"\xFB\xEF\xBE", "++++", "----"},
      {"\xFF\xFF\xFF\xFF", "/////w==", "_____w"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(encode(c.bytes, false).get(), c.standard);
    EXPECT_STREQ(encode(c.bytes, true).get(), c.url);
  }
}

TEST(Base64Test, DecodeAcceptsEitherAlphabet) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YQ", "a"},
      {"YWI=", "ab"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"+/8=", "\xFB\xFF"},
      {"-_8", "\xFB\xFF"},
      {"+_8", "\xFB\xFF"},  // a mixture of both alphabets
      {"YR==", "a"},        // spare bits of the last group are dropped
  };
  for (const auto& c : cases) {
    MBuf<unsigned char> out;
    ASSERT_TRUE(base64Decode(c.text, &out)) << c.text;
    EXPECT_EQ(bytesOf(out), c.bytes) << c.text;
  }
}

TEST(Base64Test, DecodeRefusesAndKeepsOutput) {
  // "YQ==YQ==" has a valid length of 8, but its first "=" is at index 2 instead of 6, so joined
  // texts are refused.
  const char* bad[] = {"Y",     "YQ=",  "YQ=a",     "Y===",       "YQ ==", "YQ\n==",
                       "YWJj=", "====", "YQ==YQ==", "Y\xC3\xA9=", "YW*j"};
  for (const char* text : bad) {
    // Starts with content, because an empty buffer could not show whether a refusal cleared it.
    MBuf<unsigned char> out(reinterpret_cast<const unsigned char*>("keep"), 4);
    EXPECT_FALSE(base64Decode(text, &out)) << text;
    EXPECT_EQ(bytesOf(out), "keep") << text;
  }
}

TEST(Base64Test, RoundTripAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (bool url : {false, true}) {
    // These lengths leave 2, 0 and 1 bytes after the groups of three, so both alphabets meet every
    // kind of tail.
    for (size_t len : {size_t(254), size_t(255), size_t(256)}) {
      std::string in = all.substr(0, len);
      MBuf<unsigned char> out;
      ASSERT_TRUE(base64Decode(encode(in, url), &out));
      EXPECT_EQ(bytesOf(out), in);
    }
  }
}

}  // namespace
}  // namespace plat
