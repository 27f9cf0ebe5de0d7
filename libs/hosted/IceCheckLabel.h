// The fixed salt of the key that authenticates connectivity-check messages.
// Both ends of a check must use the same six bytes; the server and the
// reference viewer take them from here and from nowhere else.
#pragma once

namespace hosted {

// Six ASCII bytes (the terminating NUL is not part of the salt).
inline constexpr char kIceCheckSalt[] = "KQICE2";
inline constexpr int kIceCheckSaltLength = 6;
static_assert(sizeof kIceCheckSalt == kIceCheckSaltLength + 1);

}  // namespace hosted
