#include "kqcore/base/crypto/MnemonicWords.h"

#include <gtest/gtest.h>

#include <string>

namespace crypto {
namespace {

std::string joined(std::initializer_list<unsigned char> bytes) {
  std::vector<unsigned char> v(bytes);
  std::string s;
  for (const plat::String& w : MnemonicWords::encode(int(v.size()), v.data())) {
    if (!s.empty()) s += ' ';
    s += w.c_str();
  }
  return s;
}

TEST(MnemonicWords, KnownEncodings) {
  EXPECT_EQ(joined({0, 0, 0, 0}), "academy academy academy");
  EXPECT_EQ(joined({1, 0, 0, 0}), "acrobat academy academy");
  EXPECT_EQ(joined({0xff, 0xff, 0xff, 0xff}), "natural analyze verbal");
  EXPECT_EQ(joined({0}), "academy");
  EXPECT_EQ(joined({0, 0}), "academy academy");
  // A final group of 3 bytes takes its third word from the extension list.
  EXPECT_EQ(joined({0, 0, 0}), "academy academy ego");
  EXPECT_EQ(joined({0xff, 0xff, 0xff}), "Claudia photo yes");
  EXPECT_EQ(joined({}), "");
  // Groups are independent: 5 bytes give three words and one for the fifth.
  EXPECT_EQ(joined({0xff, 0xff, 0xff, 0xff, 1}), "natural analyze verbal acrobat");
}

// Words in the table are part of the format, duplicates included.
TEST(MnemonicWords, TablePositions) {
  auto wordAt = [](unsigned index) {
    unsigned char b[4] = {static_cast<unsigned char>((index - 1) & 0xff),
                          static_cast<unsigned char>((index - 1) >> 8), 0, 0};
    return std::string(MnemonicWords::word(b, 4, 0));
  };
  EXPECT_EQ(wordAt(112), "carol");
  EXPECT_EQ(wordAt(113), "carol");
  EXPECT_EQ(wordAt(417), "macro");
  EXPECT_EQ(wordAt(431), "macro");
  EXPECT_EQ(wordAt(720), "Tokyo");
  EXPECT_EQ(wordAt(1585), "Tokyo");
  EXPECT_EQ(wordAt(1626), "amen");
}

TEST(MnemonicWords, WordCountAndOutOfRange) {
  const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(MnemonicWords::encode(8, data).size(), 6u);
  EXPECT_EQ(MnemonicWords::wordCount(5), 4);
  EXPECT_EQ(MnemonicWords::word(data, 8, 6), nullptr);
  EXPECT_EQ(MnemonicWords::word(data, 8, -1), nullptr);
  EXPECT_NE(MnemonicWords::word(data, 8, 5), nullptr);
}

}  // namespace
}  // namespace crypto
