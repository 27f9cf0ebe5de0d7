// RFB security-type numbers, names, key sizes and families, and the text
// syntax of security-type lists in the settings.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/String.h"

namespace rfb {

enum SecTypeNumber : int {
  kSecTypeNone = 1,
  kSecTypeTvqAuth = 2,
};

// A list on the wire holds at most this many numbers, each below 256.
constexpr int kMaxSecTypesOffered = 255;

int secTypeKeyBits(int secType);
// The encryption key size: 0 for the non-encrypting types.
int secTypeAesBits(int secType);
inline bool secTypeIsEncrypting(int secType) {
  return secTypeAesBits(secType) != 0;
}
bool secTypeIsNeOrReverse(int secType);
// "no encryption", "128-bit AES encryption" or "256-bit AES encryption".
const char* secTypeSecurityText(int secType);
// "[unknown secType %d]" for other numbers.
plat::String secTypeName(int secType);
// 0 for other names; compared without case.
int secTypeFromName(const char* name);

// Appends the numbers a list such as "RA2:256,None" names ("RA2" alone is
// "RA2:0+"); duplicates stay.
void parseSecTypeList(const char* text, std::vector<int>& out);
// Throws plat::Exception when a list cannot go on the wire: more than 255
// numbers, or a number outside 1..255.
void checkSecTypeList(const std::vector<int>& list);

}  // namespace rfb
