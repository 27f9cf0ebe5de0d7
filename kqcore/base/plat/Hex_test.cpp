/*
 * Checks encoding, decoding and the dump against hand-written texts or a digit rule spelled out in
 * the test. The encoder is run over many lengths so that block and single-byte code are both
 * covered. Decoding tests look at the output after failures too, since the buffer form must leave
 * it alone while the counted form keeps what it has stored. The dump is captured from standard
 * error and compared character by character.
 */
#include "kqcore/base/plat/Hex.h"

#include <string>

#include <gtest/gtest.h>

#include "kqcore/base/plat/Exception.h"

namespace plat {
namespace {

// The explicit length keeps zero bytes, which would end a C string.
std::string bytesOf(const MBuf<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(b.length()));
}

TEST(HexTest, DigitAndAssertion) {
  EXPECT_EQ(hexDigit(0), '0');
  EXPECT_EQ(hexDigit(9), '9');
  EXPECT_EQ(hexDigit(10), 'a');
  EXPECT_EQ(hexDigit(15), 'f');
  // The nearest values outside 0 to 15 on either side.
  for (int bad : {-1, 16}) {
    try {
      hexDigit(bad);
      FAIL() << bad;
    } catch (const AssertionFail& e) {
      EXPECT_STREQ(e.expr(), "i >= 0 && i <= 15");
      EXPECT_STREQ(e.file(), "kqcore/base/plat/BinToHex");
      EXPECT_EQ(e.line(), 11);
    }
  }
}

// The vector path for 16-byte blocks must give what the byte rule gives.
TEST(HexTest, BinToHexMatchesByteRuleAtAllLengths) {
  // Seventy bytes make four blocks of sixteen and six single bytes, so every remainder occurs. As
  // 37 is odd, the seventy values are all different modulo 256.
  unsigned char data[70];
  for (int i = 0; i < 70; i++) data[i] = static_cast<unsigned char>(i * 37 + 11);
  for (int len = 0; len <= 70; len++) {
    std::string expect;
    for (int i = 0; i < len; i++) {
      expect += "0123456789abcdef"[data[i] >> 4];
      expect += "0123456789abcdef"[data[i] & 15];
    }
    EXPECT_EQ(std::string(binToHex(len, data).get()), expect) << len;
  }
  // Exactly one block, with nibbles 9 and a in high and low position, where digits change to
  // letters, and with bytes from 0x80 up, which are negative as signed values.
  const unsigned char edge[] = {0x00, 0x09, 0x0a, 0x90, 0xa0, 0xff, 0x7f, 0x80,
                                0x99, 0xaa, 0x0f, 0xf0, 0x5a, 0xa5, 0x12, 0xef};
  EXPECT_STREQ(binToHex(16, edge).get(), "00090a90a0ff7f8099aa0ff05aa512ef");
}

TEST(HexTest, Accumulate) {
  unsigned v = 0;
  EXPECT_TRUE(hexDigitAccumulate('1', &v));
  EXPECT_TRUE(hexDigitAccumulate('A', &v));
  EXPECT_TRUE(hexDigitAccumulate('f', &v));
  // 1, then 1 * 16 + 10 = 0x1a, then 0x1a * 16 + 15 = 0x1af. The refused 'g' must not change it.
  EXPECT_EQ(v, 0x1afu);
  EXPECT_FALSE(hexDigitAccumulate('g', &v));
  EXPECT_EQ(v, 0x1afu);
}

TEST(HexTest, HexToBinForms) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"00ff7F", true, std::string("\x00\xff\x7f", 3)},
      {"AbCd", true, "\xab\xcd"},
      {"abc", false, ""},
      {"0g", false, ""},
      {"12 3", false, ""},
  };
  for (const auto& c : cases) {
    // Preset to "old" so that any write by a failing call is noticed.
    MBuf<unsigned char> out(reinterpret_cast<const unsigned char*>("old"), 3);
    EXPECT_EQ(hexToBin(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(bytesOf(out), c.ok ? c.bytes : std::string("old")) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytesOf(hexToBin(c.text)), c.bytes);
    } else {
      try {
        hexToBin(c.text);
        FAIL() << c.text;
      } catch (const Exception& e) {
        EXPECT_STREQ(e.str(), "Bad hex string");
      }
    }
  }

  unsigned char arr[3] = {0, 0, 0};
  EXPECT_TRUE(hexToBin("a1b2c3ffff", 3, arr));  // does not measure the text
  EXPECT_EQ(arr[2], 0xc3);
  unsigned char part[3] = {0, 0, 0};
  EXPECT_FALSE(hexToBin("a1b2", 3, part));  // the NUL stops it
  EXPECT_EQ(part[0], 0xa1);
  EXPECT_EQ(part[1], 0xb2);
  // A count of 0 succeeds before any character is looked at, so even "zz" passes.
  EXPECT_TRUE(hexToBin("zz", 0, part));
}

TEST(HexTest, DumpLinesUp) {
  unsigned char data[20];
  for (int i = 0; i < 20; i++) data[i] = static_cast<unsigned char>('A' + i);
  data[1] = 0x01;
  MBuf<unsigned char> buf(data, 20);
  testing::internal::CaptureStderr();
  // The null second prefix makes the next line start with its offset, "0010 ", which is as wide as
  // " --> ".
  hexDump(buf, " --> ", nullptr);
  std::string out = testing::internal::GetCapturedStderr();
  std::string first = " --> 41 01 43 44  45 46 47 48  49 4a 4b 4c  4d 4e 4f 50  A.CDEFGHIJKLMNOP\n";
  // Twelve missing bytes of three columns plus three group gaps.
  std::string second = "0010 51 52 53 54  " + std::string(12 * 3 + 3, ' ') + "QRST\n";
  EXPECT_EQ(out, first + second);
  // The character columns line up (prefixes of equal width here).
  EXPECT_EQ(first.find('A'), second.find('Q'));

  // An empty buffer prints no line, so not even the prefix appears.
  testing::internal::CaptureStderr();
  hexDump(MBuf<unsigned char>(), " <-- ", " <-- ");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace plat
