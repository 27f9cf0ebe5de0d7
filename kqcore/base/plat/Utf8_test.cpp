#include "kqcore/base/plat/Utf8.h"

#include <clocale>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace plat {
namespace {

// Decodes the first character of `bytes` the way every UTF-8 operation does.
int decodeFirst(const std::string& bytes, size_t* consumed) {
  const char* p = bytes.data();
  auto lead = static_cast<unsigned char>(*p++);
  int avail = static_cast<int>(bytes.size() < 4 ? bytes.size() : 4);
  int cp = lead < 0x80 ? lead : utf8DecodeNext(lead, &p, avail);
  *consumed = static_cast<size_t>(p - bytes.data());
  return cp;
}

TEST(Utf8Test, DecodeNextTable) {
  struct Case {
    const char* bytes;
    int cp;
    size_t consumed;
  } cases[] = {
      {"\xC3\xA9", 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF4\x8F\xBF\xBD", 0x10FFFD, 4},
      // Overlong forms.
      {"\xC0\x80", -1, 2},
      {"\xE0\x80\x80", -1, 3},
      {"\xF0\x80\x80\x80", -1, 4},
      {"\xC1\xBF", -1, 2},
      // Surrogate, noncharacters, above U+10FFFF.
      {"\xED\xA0\x80", -1, 3},
      {"\xEF\xB7\x90", -1, 3},
      {"\xEF\xB7\xAF", -1, 3},
      {"\xEF\xBF\xBE", -1, 3},
      {"\xEF\xBF\xBF", -1, 3},
      {"\xF0\x9F\xBF\xBE", -1, 4},
      {"\xF4\x8F\xBF\xBF", -1, 4},
      {"\xF4\x90\x80\x80", -1, 4},
      // Lone continuation byte, 11111xxx lead: only the lead is consumed.
      {"\x80\x41", -1, 1},
      {"\xF8\x88\x80\x80\x80", -1, 1},
      // Broken by a non-continuation byte: the cursor stays on it.
      {"\xE2\x82\x41", -1, 2},
      {"\xE2\x41", -1, 1},
  };
  for (const auto& c : cases) {
    size_t consumed = 0;
    EXPECT_EQ(decodeFirst(c.bytes, &consumed), c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(consumed, c.consumed) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Test, DecodeNextCutShortLeavesCursor) {
  const char text[] = "\xE2\x82";
  const char* p = text + 1;
  EXPECT_EQ(utf8DecodeNext(0xE2, &p, 2), -1);
  EXPECT_EQ(p, text + 1);
}

TEST(Utf8Test, EncodeRoundTripsAndRefusesOutOfRange) {
  for (int cp : {0x80, 0x7FF, 0x800, 0xE9, 0x20AC, 0xFFFD, 0x10000, 0x1F600, 0x10FFFD}) {
    char buf[8] = {};
    char* o = buf;
    utf8Encode(cp, &o);
    size_t consumed = 0;
    EXPECT_EQ(decodeFirst(std::string(buf, static_cast<size_t>(o - buf)), &consumed), cp);
    EXPECT_EQ(consumed, static_cast<size_t>(o - buf));
  }
  char buf[8] = {};
  char* o = buf;
  try {
    utf8Encode(0x110000, &o);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.str(), "Unicode out of range");
  }
  EXPECT_EQ(o, buf);
}

TEST(Utf8Test, IsValid) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"a\xC0\x80", false},
      {"\xED\xA0\x80", false},
      {"\xEF\xBF\xBE", false},
      {"a\x80", false},
      {"ab\xE2\x82", false},              // cut short at the end
      {std::string("a\0\xFF", 3), true},  // the NUL ends the check
  };
  for (const auto& c : cases) {
    const char* b = c.bytes.data();
    EXPECT_EQ(isValidUtf8(b, b + c.bytes.size()), c.valid) << testing::PrintToString(c.bytes);
  }
  EXPECT_TRUE(isValidUtf8("caf\xC3\xA9"));
  EXPECT_FALSE(isValidUtf8("caf\xC3"));
}

TEST(Utf8Test, FixUtf8) {
  struct Case {
    std::string in;
    int limit;
    const char* out;
  } cases[] = {
      {"a\x80\x80"
       "b",
       -1,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82"
       "A",
       -1,
       "\xEF\xBF\xBD"
       "A"},
      {"\xED\xA0\x80x", -1, "\xEF\xBF\xBDx"},  // refused sequence: one U+FFFD for all of it
      {"\xC0\x80", -1, "\xEF\xBF\xBD"},
      {"x\xF0\x9F", -1, "x\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short: one per byte
      {"ab\xE2\x82\xAC", 4, "ab"},                     // U+20AC does not fit
      {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},
      {"a\x80", 3, "a"},
      {"ok", 0, ""},
      {std::string("a\0b", 3), -1, "a"},
  };
  for (const auto& c : cases) {
    const char* b = c.in.data();
    String fixed = fixUtf8(b, b + c.in.size(), c.limit);
    EXPECT_STREQ(fixed.get(), c.out) << testing::PrintToString(c.in) << " limit " << c.limit;
    EXPECT_TRUE(isValidUtf8(fixed));
  }
  EXPECT_STREQ(fixUtf8("\xFF"
                       "z")
                   .get(),
               "\xEF\xBF\xBDz");
  // Growth beyond the initial room.
  std::string bad(100, '\x80');
  EXPECT_EQ(strLen(fixUtf8(bad.c_str())), 300);
}

TEST(Utf8Test, CharCountUsesDisplayWidth) {
  EXPECT_EQ(utf8CharCount(""), 0);
  EXPECT_EQ(utf8CharCount("abc"), 3);
  EXPECT_EQ(utf8CharCount("a\tb"), 3);  // control characters count 1
  const char text[] = "abcdef";
  EXPECT_EQ(utf8CharCount(text, text + 2), 2);
  EXPECT_EQ(utf8CharCount("ab\xFF"
                          "cd"),
            2);  // stops at invalid sequence
  const char* old = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = old ? old : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
    EXPECT_EQ(utf8CharCount("caf\xC3\xA9"), 4);
    EXPECT_EQ(utf8CharCount("\xE4\xB8\x80"), 2);  // U+4E00 is wide
    std::setlocale(LC_CTYPE, saved.c_str());
  }
}

TEST(Utf8Test, BackToCharStart) {
  const char text[] =
      "a\xE2\x82\xAC"
      "b";
  const char* p = text + 4;  // after the euro sign
  utf8BackToCharStart(&p, text);
  EXPECT_EQ(p, text + 1);
  utf8BackToCharStart(&p, text);
  EXPECT_EQ(p, text);
  utf8BackToCharStart(&p, text);
  EXPECT_EQ(p, text);  // at the bound: unchanged
  // Never below the bound, even inside a character.
  p = text + 4;
  utf8BackToCharStart(&p, text + 2);
  EXPECT_EQ(p, text + 2);
  // Without a start the bound is four bytes back.
  const char runs[] = "\x80\x80\x80\x80\x80\x80";
  p = runs + 6;
  utf8BackToCharStart(&p, nullptr);
  EXPECT_EQ(p, runs + 2);
}

TEST(Utf8Test, SnapRange) {
  const char text[] =
      "a\xE2\x82\xAC"
      "bc";  // L = 6
  struct Case {
    int start;
    int len;  // -2: no length pointer
    int outStart;
    int outLen;
  } cases[] = {
      {0, 2, 0, 4},   // grows to the end of the euro sign
      {2, 3, 4, 1},   // start moves forward, length shrinks
      {2, -1, 4, 2},  // negative: to the end
      {-3, 1, 0, 1},  // start clamped
      {9, 4, 6, 0},   // past the end
      {1, 10, 1, 5},  // cut to the text
      {2, -2, 4, 0},
  };
  for (const auto& c : cases) {
    int start = c.start, len = c.len;
    EXPECT_EQ(utf8SnapRange(text, &start, c.len == -2 ? nullptr : &len), 6);
    EXPECT_EQ(start, c.outStart) << c.start << "," << c.len;
    if (c.len != -2) {
      EXPECT_EQ(len, c.outLen) << c.start << "," << c.len;
    }
  }
}

TEST(Utf8Test, Latin1Conversions) {
  int n = -1;
  String l = utf8ToLatin1("\xE2\x82\xAC\xC3\xA9\xC4\x80x\xFF", -1, &n);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(l.get(), 5), "\x80\xE9?x?");
  // The length bounds the input.
  EXPECT_STREQ(utf8ToLatin1("abc", 2).get(), "ab");
  MBuf<unsigned char> lb = utf8ToLatin1Buf(-1,
                                           "\xC3\xA9"
                                           "a");
  ASSERT_EQ(lb.length(), 2);
  EXPECT_EQ(lb[0], 0xE9);
  EXPECT_EQ(lb[1], 'a');

  String u = latin1ToUtf8("\x80\xE9z", -1, &n);
  EXPECT_STREQ(u.get(), "\xE2\x82\xAC\xC3\xA9z");
  EXPECT_EQ(n, 6);
  EXPECT_STREQ(latin1ToUtf8("\xE9\xE9\xE9", 2).get(), "\xC3\xA9\xC3\xA9");
  MBuf<unsigned char> ub = latin1ToUtf8Buf(-1, "\x80");
  ASSERT_EQ(ub.length(), 3);
  EXPECT_EQ(std::memcmp(ub.data(), "\xE2\x82\xAC", 3), 0);
}

TEST(Utf8Test, EscapeNonPrintable) {
  struct Case {
    const char* in;
    char esc;
    const char* out;
  } cases[] = {
      {"a~b\n", '~', "a~~b~^J"},
      {"\xFF", '~', "~M^?"},
      {"\x7F\x01", '~', "~^?~^A"},
      {"\xC1", '~', "~M-A"},              // low seven bits 0x41
      {"\xA0", '~', "~M^`"},              // low seven bits 0x20: below 33
      {"x\xE2\x82y", '~', "x~M-b~M^By"},  // each byte of the broken sequence
      {"caf\xC3\xA9 ok", '~', "caf\xC3\xA9 ok"},
      {"a\\b\tc", '\\', "a\\\\b\\^Ic"},
      {"", '~', ""},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(escapeNonPrintable(c.in, c.esc).get(), c.out) << testing::PrintToString(c.in);
  // Worst case: four output bytes per input byte.
  std::string bad(64, '\x80');
  EXPECT_EQ(strLen(escapeNonPrintable(bad.c_str(), '~')), 256);
}

bool assertOff() {
  return false;
}

TEST(Utf8Test, BadUtf8Texts) {
  setBadUtf8AssertFn(&assertOff);
  BadUtf8 plain("Bad UTF-8 string");
  EXPECT_STREQ(plain.str(), "Bad UTF-8 string");
  EXPECT_STREQ(plain.type(), "");
  BadUtf8 fmt(0, "Bad UTF-8 string for %s", "Desktop");
  EXPECT_STREQ(fmt.str(), "Bad UTF-8 string for Desktop");
  setBadUtf8AssertFn(nullptr);
}

bool assertOn() {
  return true;
}

TEST(Utf8DeathTest, BadUtf8AssertIsFatal) {
  EXPECT_DEATH(
      {
        setBadUtf8AssertFn(&assertOn);
        BadUtf8 e("Bad UTF-8 string");
      },
      "Assertion '0' failed at kqcore/base/plat/utf8:199: Bad UTF-8 string");
}

}  // namespace
}  // namespace plat
