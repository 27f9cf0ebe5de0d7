/*
 * Checks the Base64 functions and the buffer class against fixed texts, sizes and status codes.
 * Encoding is tested on known results and on lengths around the line breaks, then decoding with
 * output sizes that fit, fall short of or exceed the data. The last test feeds encoded text
 * through a second buffer and checks how that buffer handles errors, growth and release.
 */
#include "kqcore/base/xml/Base64Buffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kqcore/base/xml/Parser.h"

namespace xml {
namespace {

TEST(XmlBase64Test, Encode) {
  Base64Buffer buf;
  EXPECT_STREQ(buf.encode("Man", 3), "TWFu");
  EXPECT_STREQ(buf.encode("M", 1), "TQ==");
  EXPECT_STREQ(buf.encode("Ma", 2), "TWE=");
  EXPECT_STREQ(buf.encode("", 0), "");
  // Integer division drops the fraction, so (0 - 1) / 3 is 0 and an empty input gets the same 5 as
  // 3 bytes; 4 bytes start a second group: 3 / 3 * 4 + 5 = 9.
  EXPECT_EQ(base64EncodedSize(0, false), 5);
  EXPECT_EQ(base64EncodedSize(3, false), 5);
  EXPECT_EQ(base64EncodedSize(4, false), 9);

  // Line breaks follow each run of 54 bytes; every size fits the room the
  // size function promises (the buffer is exact, so an overrun is caught).
  std::string bytes(200, '\x5a');
  for (int n : {52, 53, 54, 55, 107, 108, 109}) {
    Base64Buffer exact;
    std::string t = exact.encode(bytes.data(), n, true);
    EXPECT_EQ(int(t.size()) + 1, base64EncodedSize(n, true)) << n;
    size_t breaks = 0;
    for (size_t i = 0; i < t.size(); i++)
      if (t[i] == '\n') {
        breaks++;
        // A full line is 72 characters plus its LF, so breaks sit at index 72 and 145, and 73 and
        // 146 are multiples of 73.
        EXPECT_EQ((i + 1) % 73, 0u) << n;
      }
    EXPECT_EQ(breaks, size_t(n / 54)) << n;
  }
  std::string line = buf.encode(bytes.data(), 54, true);
  EXPECT_EQ(line.size(), 73u);
  EXPECT_EQ(line.back(), '\n');
}

TEST(XmlBase64Test, Decode) {
  struct Case {
    const char* text;
    int outSize;
    bool ok;
    int code;
    std::string bytes;
  } cases[] = {
      {"TWFu", 3, true, kNoError, "Man"},       {"TWFu", 2, false, kBase64BufferTooSmall, "Ma"},
      {"TWFu", 6, true, kNoError, "Man"},       {"TQ==", 1, true, kNoError, "M"},
      {"TQ==", 3, true, kBase64Truncated, "M"}, {"TWE=", 2, true, kNoError, "Ma"},
      {"TQ", 1, true, kBase64Truncated, "M"},   {" T W\nF\tu\r", 3, true, kNoError, "Man"},
      {"TW*u", 3, false, kBase64BadChar, ""},   {"", 0, true, kNoError, ""},
  };
  for (const Case& c : cases) {
    // One spare byte keeps data() usable for the case with outSize 0.
    std::vector<unsigned char> out(size_t(c.outSize) + 1, 0);
    int code = -1;
    EXPECT_EQ(base64Decode(c.text, out.data(), c.outSize, &code), c.ok) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
    // Only the expected bytes are compared, so a failing case can still check what was written
    // before the error, as with "Ma".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), c.bytes.size()), c.bytes);
  }

  int code = -1;
  EXPECT_EQ(base64DecodedSize("TQ==", &code), 1);
  EXPECT_EQ(code, kNoError);
  EXPECT_EQ(base64DecodedSize("TW*u", &code), 0);
  EXPECT_EQ(code, kBase64BadChar);
  EXPECT_EQ(base64DecodedSize("TQ=", &code), 1);
  EXPECT_EQ(code, kBase64DataSizeNotMultipleOf4);
  EXPECT_EQ(base64DecodedSize("TWFu\nTWFu", &code), 6);
  EXPECT_EQ(code, kNoError);
}

TEST(XmlBase64Test, BufferRoundTrip) {
  std::string bytes;
  // 37 is odd, so the first 256 values of i give each byte value once.
  for (int i = 0; i < 300; i++) bytes += char(i * 37 + 11);
  Base64Buffer enc, dec;
  for (int n : {1, 2, 3, 100, 300}) {
    for (bool lineBreaks : {false, true}) {
      // The text is copied because the next round encodes into the same buffer.
      std::string text = enc.encode(bytes.data(), n, lineBreaks);
      int len = -1, code = -1;
      const unsigned char* out = dec.decode(text.c_str(), &len, &code);
      ASSERT_NE(out, nullptr) << n;
      EXPECT_EQ(code, kNoError);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), size_t(len)), bytes.substr(0, n));
    }
  }
  int len = -1, code = -1;
  EXPECT_EQ(dec.decode("TW*u", &len, &code), nullptr);
  EXPECT_EQ(code, kBase64BadChar);
  EXPECT_EQ(dec.decode("", &len, &code), nullptr);
  EXPECT_EQ(len, 0);
  // Padding in the middle stops the data: only the bytes decoded count.
  const unsigned char* out = dec.decode("TQ==TQ==", &len, &code);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(code, kBase64Truncated);
  EXPECT_EQ(dec.decode("TQ=", &len, &code)[0], 'M');
  EXPECT_EQ(code, kBase64DataSizeNotMultipleOf4);
  int grown = dec.size();
  // One byte is far less than the 300 decoded earlier, so the size must stay where it was.
  dec.decode("TQ==", &len);
  EXPECT_EQ(dec.size(), grown);
  dec.release();
  EXPECT_EQ(dec.size(), 0);
  EXPECT_EQ(dec.data(), nullptr);
}

}  // namespace
}  // namespace xml
