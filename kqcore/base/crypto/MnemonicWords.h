// Word encoding of short byte strings for reading aloud: every 4 bytes give
// 3 words of a fixed list of 1626; a final group of 1 to 3 bytes gives 1 to 3
// words. Encoding only; the list is part of the format.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"

namespace crypto {

class MnemonicWords {
 public:
  // All words of the data in order, each an own copy.
  static std::vector<plat::String> encode(int len, const unsigned char* data);
  // The table's own text of one word, or null outside 0 .. wordCount-1.
  static const char* word(const unsigned char* data, int len, int pos);
  static int wordCount(int len) { return len > 0 ? (3 * len + 3) / 4 : 0; }
};

}  // namespace crypto
