/*
 * Checks the wire form of a password over memory streams: the exact bytes, round trips, the size
 * limit from both sides, and input with a bad prefix. The helper wire() returns what the writer
 * produced, so that tests can compare it byte by byte or feed it back to the reader.
 */
#include "kqcore/base/kqutil/ObfuscatedPasswd.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace kqutil {
namespace {

std::string wire(const char* password) {
  rdr::MemOutStream out;
  writeObfPasswd(out, password);
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

TEST(ObfPasswdWire, LengthPrefixAndRoundTrip) {
  std::string w = wire("123456789");
  ASSERT_EQ(w.size(), 18u);
  EXPECT_EQ(w.substr(0, 2), std::string("\x00\x10", 2));
  plat::MBuf<unsigned char> obf;
  plat::obfuscatePassword(obf, "123456789");
  EXPECT_EQ(w.substr(2), std::string(reinterpret_cast<const char*>(obf.data()), 16));

  // The empty password must come back as an empty string and not as null; the last entry holds a
  // two-byte UTF-8 character.
  for (const char* pw : {"123456789", "", "p\xc3\xa4ss"}) {
    std::string bytes = wire(pw);
    rdr::MemInStream in(bytes.data(), int(bytes.size()));
    EXPECT_STREQ(readObfPasswd(in).get(), pw);
    EXPECT_EQ(in.nUnread(), 0);
  }
  // A null password is the prefix alone, which keeps it apart from the empty one above.
  std::string null = wire(nullptr);
  EXPECT_EQ(null, std::string("\x00\x00", 2));
  rdr::MemInStream in(null.data(), int(null.size()));
  EXPECT_TRUE(readObfPasswd(in).isNull());
}

TEST(ObfPasswdWire, LimitOf512Bytes) {
  struct Case {
    std::string password;
    bool fits;
  } cases[] = {
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {std::string(503, 'a') + "\xc3\xa9", false},  // 505 bytes + "UTF8" = 516
      {std::string(502, 'a') + "\xc3\xa9", true},   // 504 bytes + "UTF8" = 508
  };
  for (const Case& c : cases) {
    rdr::MemOutStream out;
    if (c.fits) {
      writeObfPasswd(out, c.password.c_str());
      rdr::MemInStream in(out.data(), out.length());
      EXPECT_EQ(std::string(readObfPasswd(in).c_str()), c.password);
      continue;
    }
    try {
      writeObfPasswd(out, c.password.c_str());
      ADD_FAILURE() << c.password.size();
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.str(), "writeObfPasswd: password too long");
    }
    // The length test comes before the prefix is written, so a refused password leaves the stream
    // empty.
    EXPECT_EQ(out.length(), 0);
  }
}

TEST(ObfPasswdWire, ReadingRefusesBadPrefixes) {
  std::string tooLong("\x02\x01xyz", 5);  // 513
  rdr::MemInStream in(tooLong.data(), int(tooLong.size()));
  try {
    readObfPasswd(in);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.str(), "readObfPasswd: password too long");
  }
  EXPECT_EQ(in.nUnread(), 3);  // nothing after the prefix consumed

  std::string badLength(
      "\x00\x05"
      "abcde",
      7);
  rdr::MemInStream in2(badLength.data(), int(badLength.size()));
  EXPECT_THROW(readObfPasswd(in2), plat::Exception);

  // The prefix promises eight bytes but three follow, so the stream itself reports the end.
  std::string shortData(
      "\x00\x08"
      "abc",
      5);
  rdr::MemInStream in3(shortData.data(), int(shortData.size()));
  EXPECT_THROW(readObfPasswd(in3), rdr::EndOfStream);
}

}  // namespace
}  // namespace kqutil
