/*
 * Checks the stored password form against fixed values, for its length and tail, and by turning it
 * back into text. It also covers malformed lengths and a change of the key setting. The tests
 * share the global key parameter, so the one that changes it has to put the default back.
 */
#include "kqcore/base/plat/ObfuscatedPasswd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Des.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace plat {
namespace {

std::string hexOf(const MBuf<unsigned char>& b) {
  return binToHex(b.length(), b.data()).c_str();
}

MBuf<unsigned char> obfuscated(const char* password) {
  MBuf<unsigned char> out;
  obfuscatePassword(out, password);
  return out;
}

// Reference values from an independent standard DES (key bytes bit-reversed)
// under the default key.
TEST(ObfuscatedPasswd, KnownValuesUnderTheDefaultKey) {
  EXPECT_EQ(hexOf(obfuscated("password")), "605affa3a0931463");
  EXPECT_EQ(hexOf(obfuscated("123456789")), "3efe5209463a06ae372b90e428f9f0b9");
  // The empty password still takes one block, made of padding alone.
  EXPECT_EQ(hexOf(obfuscated("")), "780df119d5e9181b");
}

// The tail adds 4 bytes after padding: 3 bytes with a non-ASCII character become 8 + 4 = 12, and
// so do 8 such bytes. Plain ASCII gets no tail.
TEST(ObfuscatedPasswd, LengthsAndUtf8Tail) {
  struct Case {
    const char* password;
    int length;
    bool tail;
  } cases[] = {
      {"", 8, false},
      {"abcdefgh", 8, false},
      {"abcdefghi", 16, false},
      {"a\xc3\xa9", 12, true},                         // 3 bytes holding U+00E9
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 12, true},  // 8 bytes, non-ASCII
  };
  for (const Case& c : cases) {
    MBuf<unsigned char> b = obfuscated(c.password);
    ASSERT_EQ(b.length(), c.length) << c.password;
    EXPECT_EQ(c.tail, std::memcmp(b.data() + b.length() - 4, "UTF8", 4) == 0) << c.password;
    EXPECT_TRUE(b.wipe());
    SecureString back = deobfuscatePassword(b);
    EXPECT_STREQ(back.get(), c.password);
  }
}

TEST(ObfuscatedPasswd, RoundTripsLongAndMixedPasswords) {
  std::string longPw;
  // Cycles through the characters "!" to "z"; 300 bytes are padded to 304, which is 38 blocks.
  for (int i = 0; i < 300; i++) longPw += char('!' + i % 90);
  for (const std::string& pw : {longPw, std::string("p\xe2\x82\xacss w0rd"), std::string(" x ")}) {
    SecureString back = deobfuscatePassword(obfuscated(pw.c_str()));
    EXPECT_EQ(std::string(back.c_str()), pw);
  }
}

TEST(ObfuscatedPasswd, NullAndEmptyForms) {
  MBuf<unsigned char> b = obfuscated("old");
  // The buffer holds an earlier result, which a null password must clear.
  obfuscatePassword(b, nullptr);
  EXPECT_EQ(b.length(), 0);
  EXPECT_TRUE(deobfuscatePassword(b).isNull());
  // An empty password is a full block and comes back as an empty text, distinct from null.
  EXPECT_FALSE(deobfuscatePassword(obfuscated("")).isNull());
}

TEST(ObfuscatedPasswd, EmbeddedZeroEndsTheText) {
  // Built by hand: the obfuscating side cannot hold a zero byte.
  const unsigned char key[8] = {0xc3, 0x9d, 0x02, 0xfa, 0x7e, 0x18, 0xb4, 0x5a};
  // The letters after the zero byte must not appear in the result.
  unsigned char block[8] = {'a', 'b', 0, 'c', 'd', 0, 0, 0};
  DesSchedule ks;
  desSetKeyEncrypt(&ks, key);
  desCryptBlock(&ks, block, block);
  EXPECT_STREQ(deobfuscatePassword(block, 8).get(), "ab");
}

TEST(ObfuscatedPasswd, BadLengthsThrow) {
  unsigned char bytes[16] = {};
  std::memcpy(bytes + 8, "UTF9", 4);  // a 12-byte form with a wrong tail
  // Lengths 1, 7 and 9 leave a remainder other than 0 or 4. Length 12 leaves 4, but "UTF9" is not
  // the tail, so nothing is cut and the length is refused.
  for (int len : {1, 7, 9, 12}) {
    try {
      deobfuscatePassword(bytes, len);
      ADD_FAILURE() << len;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.str(), "bad obfuscated password length") << len;
    }
  }
}

// The key is a hidden secret setting whose default is the built-in key.
TEST(ObfuscatedPasswd, KeyIsASecretSetting) {
  BinaryParameter& key = passwordObfuscationKeyParam();
  EXPECT_EQ(Configuration::global().get("_PasswordObfuscationKey"), &key);
  EXPECT_TRUE(key.isSecret());
  EXPECT_STREQ(key.getValueStr().c_str(), "c39d02fa7e18b45a");
  EXPECT_STREQ(key.getLogValueStr(0).c_str(), "***");

  EXPECT_FALSE(key.setParam("c39d02fa7e18b4", 10));  // 7 bytes
  EXPECT_FALSE(key.setParam("xyz", 10));
  // Neither refused key was stored, so the priority is still that of the default.
  EXPECT_EQ(key.getPriority(), 0);

  // Made before the key changes, to show below that it is readable only under the key it was
  // written with.
  MBuf<unsigned char> underDefault = obfuscated("secret");
  ASSERT_TRUE(Configuration::global().set("_PasswordObfuscationKey", "0011223344556677", 40));
  MBuf<unsigned char> underOther = obfuscated("secret");
  EXPECT_NE(hexOf(underDefault), hexOf(underOther));
  EXPECT_STREQ(deobfuscatePassword(underOther).get(), "secret");
  EXPECT_STRNE(deobfuscatePassword(underDefault).c_str(), "secret");
  // Returns to the default key; the next check passes only if the locked copy followed this change
  // too.
  key.unsetParam(40, true);
  EXPECT_STREQ(deobfuscatePassword(underDefault).get(), "secret");
}

}  // namespace
}  // namespace plat
