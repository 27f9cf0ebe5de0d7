// 32-bit pixels cut to 3-byte CPIXELs: the first three bytes of each pixel
// in memory, or the last three.
#pragma once

#include <cstdint>

namespace rfb {

// Bytes past the 3 x count that a pack may overwrite (wide stores).
constexpr int kXrlePackSlack = 4;

enum class XrlePackPath { kPortable, kSse2, kSsse3 };

// Writes the 3-byte CPIXELs of count pixels to out, through the fastest path
// the processor has.
void xrlePackThree(uint8_t* out, const uint8_t* pixels, int count, bool lastThree);
// The same through a chosen path; every path gives the same bytes.
void xrlePackThreeWith(XrlePackPath path, uint8_t* out, const uint8_t* pixels, int count,
                       bool lastThree);
bool xrlePackHas(XrlePackPath path);

}  // namespace rfb
