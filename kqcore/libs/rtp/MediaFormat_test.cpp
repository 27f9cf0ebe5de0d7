/*
 * Pins down the fmtp parsing on well-formed and odd texts, and which fields decide whether two
 * formats are equal.
 */
#include "kqcore/libs/rtp/MediaFormat.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace rtp {
namespace {

// Copies the result into standard types, which gtest can compare and print.
std::map<std::string, std::string> fmtp(const char* text) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : parseFmtp(text)) out[name.c_str()] = value.c_str();
  return out;
}

TEST(ParseFmtpTest, Pieces) {
  using Map = std::map<std::string, std::string>;
  // Trimming works on whole pieces, so "x =1;y= 2" keeps the blanks next to "=": the name is "x "
  // and the second value " 2". An empty name, as in "=e", is accepted.
  struct {
    const char* text;
    Map expected;
  } cases[] = {
      {"stereo=1;useinbandfec=1;usedtx=1",
       {{"stereo", "1"}, {"useinbandfec", "1"}, {"usedtx", "1"}}},
      {"stereo=1; useinbandfec=1\r\n", {{"stereo", "1"}, {"useinbandfec", "1"}}},
      {"a=1;a=2", {{"a", "2"}}},
      {"novalue", {}},
      {"", {}},
      {nullptr, {}},
      {"x =1;y= 2", {{"x ", "1"}, {"y", " 2"}}},
      {"\tk=v=w;;=e", {{"k", "v=w"}, {"", "e"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtp(c.text), c.expected) << (c.text ? c.text : "null");
}

// "B" is 0x42 and "a" is 0x61, so the capital comes first.
TEST(ParseFmtpTest, NamesInByteOrder) {
  plat::StringMap m = parseFmtp("b=1;B=2;a=3");
  std::string order;
  for (const auto& [name, value] : m) order += name.c_str();
  EXPECT_EQ(order, "Bab");
}

TEST(MediaFormatTest, EqualityLeavesFmtpOut) {
  MediaFormat opus(111, "opus", 48000, "2", "stereo=1");
  EXPECT_EQ(opus, MediaFormat(111, "opus", 48000, "2", nullptr));
  // Each of these differs from opus in one compared field, besides the null fmtp that the line
  // above shows to be ignored.
  EXPECT_FALSE(opus == MediaFormat(112, "opus", 48000, "2", nullptr));
  EXPECT_FALSE(opus == MediaFormat(111, "OPUS", 48000, "2", nullptr));
  EXPECT_FALSE(opus == MediaFormat(111, "opus", 44100, "2", nullptr));
  EXPECT_FALSE(opus == MediaFormat(111, "opus", 48000, nullptr, nullptr));
  EXPECT_STREQ(opus.getFmtpParam("stereo"), "1");
  EXPECT_TRUE(opus.getFmtpParam("usedtx").isNull());
  EXPECT_TRUE(MediaFormat(0, nullptr, -1, nullptr, nullptr).getFmtpParam("x").isNull());
}

}  // namespace
}  // namespace rtp
