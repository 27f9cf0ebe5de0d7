#include "kqcore/base/plat/Uuid.h"

#include <cstring>

#include <gtest/gtest.h>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/RandomSource.h"

namespace plat {
namespace {

const char kDigits[] = "00112233445566778899aabbccddeeff";
const char kDashed[] = "00112233-4455-6677-8899-aabbccddeeff";

void expectInvalid(const char* text, const char* message) {
  try {
    Uuid u(text);
    FAIL() << text;
  } catch (const Exception& e) {
    EXPECT_STREQ(e.str(), message);
  }
}

TEST(UuidTest, ParseForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {kDigits, true},
      {kDashed, true},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
      {"-00112233445566778899aabbccddeeff", true},
      {"0011-2233445566778899aabbccddeeff", true},  // a dash at any byte boundary
      {"00112233445566778899aabbccddeeff-", false},
      {"00112233--4455-6677-8899-aabbccddeeff", false},
      {"00112233445566778899aabbccddeef", false},
      {"00112233445566778899aabbccddeeff0", false},
      {"0-0112233445566778899aabbccddeeff", false},  // inside a byte
      {"00112233445566778899aabbccddeegg", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    unsigned char out[16] = {};
    EXPECT_EQ(Uuid::parse(out, c.text), c.ok) << (c.text ? c.text : "(null)");
    if (c.ok) {
      EXPECT_EQ(out[0], 0x00);
      EXPECT_EQ(out[15], 0xff);
    }
  }
}

TEST(UuidTest, TextFormsRoundTrip) {
  Uuid u("00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_STREQ(u.toString(true).get(), kDashed);
  EXPECT_STREQ(u.toString(false).get(), kDigits);
  EXPECT_EQ(Uuid(u.toString(false)), u);
  expectInvalid("nope", "Invalid Uuid 'nope'");
}

TEST(UuidTest, OrderIsBytewiseUnsigned) {
  Uuid a("00000000000000000000000000000001");
  Uuid b("7f000000000000000000000000000000");
  Uuid c("80000000000000000000000000000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);  // 0x80 sorts above 0x7f
}

TEST(UuidTest, SetTexts) {
  UuidSet set = uuidSetFromText(
      ",ffffffffffffffffffffffffffffffff,,00112233445566778899aabbccddeeff,"
      "00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_STREQ(uuidSetToText(set).get(),
               "00112233-4455-6677-8899-aabbccddeeff,"
               "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_STREQ(uuidSetToText(UuidSet()).get(), "");
  EXPECT_TRUE(uuidSetFromText("").empty());
  try {
    uuidSetFromText("00112233445566778899aabbccddeeff,bad,worse");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.str(), "Invalid Uuid 'bad'");
  }

  StringSet strings;
  strings.insert(String(kDigits));
  strings.insert(String(kDashed));
  EXPECT_EQ(uuidSetFromStrings(strings).size(), 1u);
  strings.insert(String("x"));
  EXPECT_THROW(uuidSetFromStrings(strings), Exception);
}

void allOnes(void* buf, size_t len) {
  std::memset(buf, 0xff, len);
}
void allZero(void* buf, size_t len) {
  std::memset(buf, 0, len);
}

TEST(UuidTest, GenerateSetsVersionAndVariant) {
  for (RandomFillFn fn : {&allOnes, &allZero}) {
    setRandomSource(fn);
    Uuid u;
    Uuid::generate(u);
    EXPECT_EQ(u.data()[6] >> 4, 4);
    EXPECT_EQ(u.data()[8] >> 6, 2);
  }
  setRandomSource(nullptr);
  EXPECT_STREQ(
      [] {
        Uuid u;
        setRandomSource(&allOnes);
        Uuid::generate(u);
        setRandomSource(nullptr);
        return u.toString();
      }()
          .get(),
      "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // The kernel source gives distinct identifiers.
  Uuid a, b;
  Uuid::generate(a);
  Uuid::generate(b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.data()[6] >> 4, 4);
  EXPECT_EQ((a.data()[8] & 0xC0), 0x80);
}

TEST(UuidTest, FromRandomBytes) {
  MBuf<unsigned char> bytes(16);
  Uuid u;
  Uuid::fromRandomBytes(u, bytes);
  EXPECT_STREQ(u.toString(false).get(), "00000000000040008000000000000000");
  EXPECT_THROW(Uuid::fromRandomBytes(u, MBuf<unsigned char>(15)), Exception);
}

}  // namespace
}  // namespace plat
